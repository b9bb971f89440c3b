// The operations of one catalog row: visibility under a scope, description,
// the relevance score of discovery and the summary item.
#include <nlohmann/json.hpp>

#include "tarno/mcp/catalog/catalog.hpp"
#include "outputs.hpp"
#include "text.hpp"

namespace tarno::mcp::catalog {

namespace {

bool flag(const json::Value& scope, std::string_view key) {
  if (!scope.is_object()) return false;
  const auto it = scope.find(key);
  return it != scope.end() && it->is_boolean() && it->get<bool>();
}

bool capability(const json::Value& scope, std::string_view name) {
  if (!scope.is_object()) return false;
  const auto it = scope.find("capabilities");
  if (it == scope.end() || !it->is_array()) return false;
  for (const auto& element : *it) {
    if (const auto* text = element.get_ptr<const std::string*>(); text && *text == name) return true;
  }
  return false;
}

// Every term of the permission among the capabilities; an empty term needs
// an empty capability name, which the core never lists.
bool every_term(const json::Value& scope, std::string_view permission) {
  for (;;) {
    const std::size_t plus = permission.find('+');
    if (!capability(scope, permission.substr(0, plus))) return false;
    if (plus == std::string_view::npos) return true;
    permission.remove_prefix(plus + 1);
  }
}

}  // namespace

bool Action::visible(const json::Value& scope) const {
  // The agent-file actions follow the scope's own file flags, whatever the
  // caller is.
  if (name == "agent_files.stage" || name == "agent_files.preview_ssh_config") return flag(scope, "agent_artifacts");
  if (name == "agent_files.shared" || name == "agent_files.shared_download" || name == "agent_files.status" ||
      name == "agent_files.cancel")
    return flag(scope, "agent_shared_files");
  if (name == "agent_files.browse" || name == "agent_files.download") return capability(scope, "sftp.read");
  if (name == "agent_files.upload") return capability(scope, "sftp.write");
  if (name == "agent_files.targets") return capability(scope, "sftp.read") || capability(scope, "sftp.write");

  if (method.starts_with("mcp.local.shell.") || method == "mcp.database.query.export") return false;
  if (permission.empty()) return true;
  if (permission == "logs.follow")
    return flag(scope, "all_permissions") || capability(scope, "android.logs") ||
           (capability(scope, "logs.read") && capability(scope, "sftp.read"));
  if (permission == "scope.all") return flag(scope, "all_permissions");
  if (flag(scope, "all_permissions")) return true;
  if (!every_term(scope, permission)) return false;
  // Writing implies reading for the two data clients.
  if (permission == "redis.write") return capability(scope, "redis.read");
  if (permission == "database.write") return capability(scope, "database.read");
  return true;
}

json::Value Action::describe() const {
  json::Value out = json::Value::object();
  out["action"] = name;
  out["version"] = 1u;
  out["domain"] = domain;
  out["summary"] = summary;
  out["permission"] = permission.empty() ? json::Value(nullptr) : json::Value(permission);
  out["input_schema"] = schema();
  out["result"] = result;
  if (auto output = outputs::schema_of(name)) out["output_schema"] = std::move(*output);
  return out;
}

std::optional<unsigned> Action::score(std::string_view query) const {
  if (query.empty()) return 0u;
  if (query == name) return 100u;
  std::string haystack;
  haystack.reserve(name.size() + domain.size() + summary.size() + keywords.size() + 3);
  haystack.append(name).append(" ").append(domain).append(" ");
  // Catalog summaries are English: ASCII lower-casing is their full one.
  for (char c : summary) haystack.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  haystack.append(" ").append(keywords);

  unsigned hits = 0;
  for (std::string_view token : text::words(query)) {
    if (haystack.find(token) != std::string::npos) ++hits;
  }
  // Chinese queries come without blanks, so their keywords are looked for
  // inside the query instead.
  for (std::string_view keyword : text::words(keywords)) {
    if (text::has_non_ascii(keyword) && text::characters(keyword) >= 2 && query.find(keyword) != std::string::npos)
      ++hits;
  }
  if (hits == 0) return std::nullopt;
  return hits;
}

json::Value Action::summary_item() const {
  json::Value out = json::Value::object();
  out["action"] = name;
  out["domain"] = domain;
  out["summary"] = summary;
  return out;
}

}  // namespace tarno::mcp::catalog
