#include "tarno/protocol/database.hpp"

#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::protocol::database {
namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxGroupBytes = 256;
constexpr std::size_t kMaxAddressBytes = 253;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMaxFileBytes = 4096;

std::unexpected<RpcError> refused(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// A host name or address: no white space and no control character anywhere.
bool plain_address(std::string_view address) {
  for (std::size_t i = 0; i < address.size();) {
    const char32_t c = tarno::text::utf8::next_scalar(address, i);
    if (text::is_white_space(c) || text::is_control(c)) return false;
  }
  return true;
}

}  // namespace

std::expected<void, RpcError> DatabaseProfile::validate() {
  name = std::string(text::trim(name));
  address = std::string(text::trim(address));
  group = std::string(text::trim(group));
  if (group.size() > kMaxGroupBytes || name.empty() || name.size() > kMaxNameBytes)
    return refused("database_profile", "Enter a valid connection name and group.");
  if (engine == DatabaseEngine::sqlite) {
    if (file.size() > kMaxFileBytes || !file.starts_with('/'))
      return refused("database_file", "Choose a local SQLite database file.");
    address.clear();
    database.clear();
    username.clear();
    port = 0;
    ssh_host_id.reset();
    tls = false;
    return {};
  }
  const bool host_ok = !address.empty() && address.size() <= kMaxAddressBytes && plain_address(address);
  const bool user_ok =
      !text::is_blank(username) && username.size() <= kMaxUserBytes && username.find('\0') == std::string::npos;
  const bool database_ok = database.size() <= kMaxUserBytes && database.find('\0') == std::string::npos;
  if (!host_ok || !user_ok || !database_ok)
    return refused("database_profile", "Enter a valid database host, username and database.");
  if (port == 0) port = engine == DatabaseEngine::postgresql ? 5432 : 3306;
  if (engine == DatabaseEngine::postgresql && database.empty()) database = username;
  file.clear();
  return {};
}

std::expected<std::string_view, RpcError> sql_text(std::string_view sql) {
  if (sql.size() > kMaxSqlBytes || text::is_blank(sql) || sql.find('\0') != std::string_view::npos)
    return refused("database_sql", "Enter a SQL query of up to 128 KiB.");
  return sql;
}

}  // namespace tarno::protocol::database
