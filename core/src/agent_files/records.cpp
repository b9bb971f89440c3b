// The records agent-file tickets share, the name rules and the digests.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/json/write.hpp"

namespace tarno::core::agent_files {

namespace {

// Code points below 32 and from 127 to 159: C1 controls are two bytes in
// UTF-8 (0xC2 0x80 to 0xC2 0x9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; a byte such as 0xC3 would then be negative and pass the test for
    // being below 32, so accented letters would count as controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // A 0xC2 that ends the text has no second byte to judge and passes. 0xC2 0xA0, the no-break
    // space, is just past the range and passes too.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A name's position here is its index everywhere below: the element order of the array form, the
// case in take() and the slot in `seen`. The first three are the required members, so a new one
// may only go at the end, together with its own case.
constexpr std::array<std::string_view, 6> kMembers = {"target_id", "name", "request_id", "size", "sha256", "overwrite"};

// Stores the member at `index` of kMembers once its JSON type fits; the error is the message
// handed on to the caller. Null counts as absent for size and sha256, which then keep their
// default, but is refused for the strings and for overwrite.
std::expected<void, std::string> take(FileRequest& out, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
    case 1:
    case 2: {
      if (!v.is_string()) return std::unexpected("expected a string");
      std::string& slot = index == 0 ? out.target_id : index == 1 ? out.name : out.request_id;
      slot = v.get<std::string>();
      return {};
    }
    case 3:
      if (v.is_null()) return {};
      // A non-negative integer may be held as signed, depending on how the value was built, so
      // both kinds pass. -1 and 5.0 are refused.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return std::unexpected("expected u64");
      out.size = v.get<std::uint64_t>();
      return {};
    case 4:
      if (v.is_null()) return {};
      if (!v.is_string()) return std::unexpected("expected a string");
      out.sha256 = v.get<std::string>();
      return {};
    default:
      if (!v.is_boolean()) return std::unexpected("expected a boolean");
      out.overwrite = v.get<bool>();
      return {};
  }
}

}  // namespace

// Reads either an array in kMembers order or an object keyed by name. Only presence and JSON types
// are checked; the rules of file_name(), request_id() and sha256_text() are not applied here.
std::expected<FileRequest, std::string> read_file_request(const json::Value& value) {
  FileRequest out;
  if (value.is_array()) {
    // Trailing optional members may be left out, as a sequence reader does.
    if (value.size() < 3 || value.size() > kMembers.size()) return std::unexpected("wrong number of elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto taken = take(out, i, value[i]); !taken) return std::unexpected(taken.error());
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected("expected an object");
  std::array<bool, 6> seen{};
  for (const auto& [key, v] : value.items()) {
    std::size_t index = kMembers.size();
    // An alias that shares index 1 with "name": either one meets the requirement, and an object
    // with both is refused as a duplicate of `name`.
    if (key == "path") {
      index = 1;
    } else {
      for (std::size_t i = 0; i < kMembers.size(); ++i)
        if (kMembers[i] == key) index = i;
    }
    // An index still equal to the member count means that no name matched.
    if (index == kMembers.size()) return std::unexpected("unknown field `" + key + "`");
    if (seen[index]) return std::unexpected("duplicate field `" + std::string(kMembers[index]) + "`");
    seen[index] = true;
    if (auto taken = take(out, index, v); !taken) return std::unexpected(taken.error());
  }
  for (std::size_t i = 0; i < 3; ++i)
    if (!seen[i]) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
  return out;
}

// Absent size and sha256 are written as null instead of being left out, so the object has the same
// six members for each request. publication_fingerprint() hashes this text: a change of members or
// of their form changes the fingerprint of the same request.
json::Value file_request_value(const FileRequest& request) {
  json::Value out = json::Value::object();
  out["name"] = request.name;
  out["overwrite"] = request.overwrite;
  out["request_id"] = request.request_id;
  out["sha256"] = request.sha256 ? json::Value(*request.sha256) : json::Value(nullptr);
  out["size"] = request.size ? json::Value(*request.size) : json::Value(nullptr);
  out["target_id"] = request.target_id;
  return out;
}

// Joined as text, which fixes the member order; the two strings still go through json::write() for
// quoting and escaping.
std::string write_publication(const Publication& publication) {
  return "{\"id\":" + json::write(json::Value(publication.id)) +
         ",\"fingerprint\":" + json::write(json::Value(publication.fingerprint)) +
         ",\"completed\":" + (publication.completed ? "true" : "false") + "}";
}

std::optional<Publication> read_publication(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends as
  // nullopt like a missing or mistyped member. Members other than the three are ignored.
  json::Value value = json::Value::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  const auto fingerprint = value.find("fingerprint");
  const auto completed = value.find("completed");
  if (id == value.end() || !id->is_string() || fingerprint == value.end() || !fingerprint->is_string() ||
      completed == value.end() || !completed->is_boolean())
    return std::nullopt;
  return Publication{id->get<std::string>(), fingerprint->get<std::string>(), completed->get<bool>()};
}

// Depends on the grant and the request id alone: grant "g1" with request "r1" hashes "g1:r1". A
// repeat of the id with another name or size gets the same key, and the fingerprint tells the two
// apart.
std::string publication_key(std::string_view grant_id, const FileRequest& request) {
  return permissions::hash_token(std::string(grant_id) + ":" + request.request_id);
}

// Digest of the JSON array [target, request]. It covers the request id, the overwrite flag and the
// route, so a difference in one of them gives another fingerprint.
std::string publication_fingerprint(const RemoteFileTarget& target, const FileRequest& request) {
  json::Value remote = json::Value::object();
  remote["directory"] = target.directory;
  remote["host_id"] = target.host_id;
  remote["route"] = target.route;
  json::Value pair = json::Value::array();
  pair.push_back(std::move(remote));
  pair.push_back(file_request_value(request));
  return sha256_hex(json::write(pair));
}

// Accepts a single path component. The limit counts bytes, not letters: 128 two-byte letters make
// 256 and are too long. Names that begin with kUploadPrefix are refused, which keeps them apart
// from the names requests may use.
bool file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (has_control(name)) return false;
  return !name.starts_with(kUploadPrefix);
}

// Accepts an absolute path in which each component passes file_name(), so "/a//b", "/a/" and
// "/a/../b" are refused; "/" alone is the one path with an empty component.
bool directory(std::string_view path) {
  if (path == "/") return true;
  if (path.size() > 4096 || !path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    // For "/srv/data" this checks "srv", then "data"; at the last component `slash` is npos and
    // substr() takes all that is left.
    if (!file_name(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

std::optional<std::pair<std::string, std::string>> split_remote_file(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const auto slash = path.rfind('/');
  // For "/a.txt" the part before the slash is empty and has to become "/". "/srv/" leaves an empty
  // name, which file_name() refuses below.
  std::string dir = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  std::string name(path.substr(slash + 1));
  if (!directory(dir) || !file_name(name)) return std::nullopt;
  return std::pair{std::move(dir), std::move(name)};
}

std::string path_in(std::string_view dir, std::string_view name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // With its trailing slashes gone, "/" has become empty, so that "/" and "a.txt" give "/a.txt"
  // and not "//a.txt".
  return std::string(dir) + "/" + std::string(name);
}

// Lower case only, the form Sha256::hex() writes, so that equal digests are equal texts.
bool sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool request_id(std::string_view text) { return !text.empty() && text.size() <= 128 && !has_control(text); }

// The size limit for an artifact of `kind`. An unknown kind and a grant without the capability
// both give nullopt, and the caller cannot tell them apart. For an APK, either the read or the
// write capability is enough.
std::optional<std::uint64_t> artifact_limit(std::string_view kind, const protocol::Grant& grant) {
  if (kind == "ssh_config")
    return permissions::has_capability(grant, "profiles.manage") ? std::optional(kSshConfigLimit) : std::nullopt;
  if (kind == "apk")
    return permissions::has_capability(grant, "android.apps.read") ||
                   permissions::has_capability(grant, "android.apps.write")
               ? std::optional(kApkLimit)
               : std::nullopt;
  return std::nullopt;
}

// The context belongs to this object until the destructor frees it. ctx_ is held untyped, hence
// the cast at each use.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Finishes the digest, so call it once and after the last update(); the context takes no more data
// afterwards.
std::string Sha256::hex() {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

// The time of the comparison does not depend on where the first difference lies, as it may with
// ==. CRYPTO_memcmp reads the same count from both sides, so the sizes have to be compared first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarno::core::agent_files
