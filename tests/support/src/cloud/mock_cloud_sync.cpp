/*
 * Keeps one sync workspace in memory and answers its commit, changes, snapshot and vault requests.
 * route picks the handler by path suffix and method; commit stamps records from one rising
 * sequence, and changes and snapshot read them back in that order, without the kinds that the
 * workspace or the client does not take. Commits, feed reads and vault updates must name the
 * current generation and epoch or they are refused. The vault is a separate versioned record,
 * signed with the key that the first accepted upload pins. Nothing here locks, so calls on one
 * object must not overlap.
 */
#include "mock_cloud_sync.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace tarno::testing::detail {

namespace {

using nlohmann::json;

SyncAnswer answer(unsigned status, const json& body) { return {status, body.dump()}; }
SyncAnswer refusal(unsigned status, std::string_view code) { return answer(status, json{{"error", code}}); }

// Maps an item kind to the category a client lists in its header; database_profiles and
// redis_profiles share one. A kind without a category gives nullopt, and offered then lets it pass
// the category filter.
std::optional<std::string> category_of(std::string_view kind) {
  if (kind == "hosts" || kind == "groups") return std::string(kind);
  if (kind == "identities") return "credentials";
  if (kind == "known_hosts") return "host_fingerprints";
  if (kind == "database_profiles" || kind == "redis_profiles") return "databases";
  if (kind == "remote_log_sources") return "remote_logs";
  return std::nullopt;
}

bool extended_kind(std::string_view kind) {
  return kind == "database_profiles" || kind == "redis_profiles" || kind == "remote_log_sources";
}

// Empty text stands for a deletion or a value without a kind. It matches none of the switched
// kinds, so commit lets such a mutation through.
std::string kind_of(const json& value) {
  if (value.is_object() && value.contains("kind") && value["kind"].is_string()) return value["kind"];
  return "";
}

// Returns the first pair with this name, without percent-decoding. A name with no equals sign
// gives an empty string, not nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Takes unpadded base64url, since b64 refuses the equals sign. acc gains six bits per character
// and gives up a byte once eight are held: "TWE" brings 18 bits, which yield the two bytes "Ma"
// and leave two bits that are dropped. Old high bits in acc do no harm because of the 0xff mask.
std::optional<std::string> unbase64url(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Writes the high byte first, so 65536 becomes the bytes 0, 1, 0, 0.
void put32(std::string& out, std::uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

// The signed text of a vault update, as the service documents it.
std::optional<std::string> signed_text(const json& update) {
  const json& envelope = update["envelope"];
  const bool formatted = envelope.contains("format") && envelope["format"].is_object();
  std::string out = formatted ? "tarno-vault-update-v3" : "tarno-vault-update-v1";
  // The order of these lines and the newline before each are part of what was signed; changing
  // either makes good signatures fail.
  for (const std::string& line :
       {update["generation"].get<std::string>(), update["epoch"].get<std::string>(),
        std::to_string(update["base_version"].get<std::int64_t>()), update["public_key"].get<std::string>(),
        envelope["nonce"].get<std::string>(), envelope["ciphertext"].get<std::string>()}) {
    out += '\n';
    out += line;
  }
  if (formatted) {
    const json& f = envelope["format"];
    out += '\n';
    // After the newline comes a binary tail of 33 bytes: four for the version, the byte 1, 16 of
    // salt, and three numbers of four bytes each.
    put32(out, f["version"].get<std::uint32_t>());
    out += char(1);
    // With nullopt for a salt of another length, put_vault answers 403, just as for a signature
    // that does not verify.
    if (!f["salt"].is_array() || f["salt"].size() != 16) return std::nullopt;
    for (const auto& b : f["salt"]) out += char(b.get<int>());
    put32(out, f["memory_kib"].get<std::uint32_t>());
    put32(out, f["iterations"].get<std::uint32_t>());
    put32(out, f["parallelism"].get<std::uint32_t>());
  }
  return out;
}

bool ed25519_verify(const std::string& key, const std::string& signature, const std::string& message) {
  // Raw Ed25519 keys have 32 bytes and signatures 64, so other sizes fail before OpenSSL is
  // called.
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes in whole
  // with one EVP_DigestVerify call. Any result but 1, negative errors included, counts as not
  // verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Accepts null, so this also covers a context that could not be allocated.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

// Sets the marks of a version 4 UUID: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes
// 0xbf. The text takes 36 characters and a closing zero, hence 37.
std::string random_uuid_text() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

MockWorkspace::MockWorkspace()
    : generation("11111111-1111-4111-8111-111111111111"), epoch("22222222-2222-4222-8222-222222222222") {}

// The stored vault has its own copy of the epoch, which must follow or a vault GET would show the
// old one. Records and sequence stay, but changes and commit now answer 410 to clients with the
// old epoch.
void MockWorkspace::new_epoch() {
  epoch = random_uuid_text();
  if (vault) (*vault)["epoch"] = epoch;
}

// The workspace switches come first and the request headers can only narrow them further; a
// missing header narrows nothing. A null request means that no client limits apply.
bool MockWorkspace::offered(const MockRequest* request, std::string_view kind) const {
  if (kind == "known_hosts" && !known_hosts) return false;
  if (extended_kind(kind) && !extended_sync) return false;
  if (!request) return true;
  if (kind == "known_hosts" && request->header("x-tarno-known-hosts") == "0") return false;
  if (extended_kind(kind) && request->header("x-tarno-extended-sync") == "0") return false;
  if (auto list = request->header("x-tarno-sync-categories")) {
    const auto category = category_of(kind);
    if (!category) return true;
    // Commas at both ends let the first and last names match like the middle ones: "hosts,groups"
    // becomes ",hosts,groups,", in which ",groups," is found.
    const std::string padded = "," + *list + ",";
    if (padded.find("," + *category + ",") == std::string::npos) return false;
  }
  return true;
}

json MockWorkspace::change_of(const std::string& id, const Record& record) const {
  return {{"id", id}, {"version", record.version}, {"value", record.value}};
}

// cursor starts out equal to head, and changes lowers it when a page is full. vault_version is
// null until a vault is stored.
json MockWorkspace::head_fields() const {
  return {{"known_hosts", known_hosts},
          {"extended_sync", extended_sync},
          {"max_vault_format", max_vault_format},
          {"generation", generation},
          {"epoch", epoch},
          {"cursor", sequence},
          {"vault_version", vault ? json((*vault)["version"]) : json()},
          {"head", sequence},
          {"changes", json::array()}};
}

// Leaves out deleted records, since a client that starts from a snapshot has nothing to remove;
// changes does send them.
std::string MockWorkspace::snapshot(const MockRequest* request) const {
  json body = head_fields();
  // The map is ordered by id, so version order has to be made by a sort.
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [id, record] : records)
    if (!record.value.is_null() && offered(request, record.kind)) order.emplace_back(record.version, id);
  std::sort(order.begin(), order.end());
  for (const auto& [version, id] : order) body["changes"].push_back(change_of(id, records.at(id)));
  return body.dump();
}

SyncAnswer MockWorkspace::changes(const MockRequest& request, std::string_view query) const {
  const auto g = query_value(query, "generation");
  const auto e = query_value(query, "epoch");
  const auto a = query_value(query, "after");
  if (!g || !e || !a) return refusal(400, "invalid_request");
  std::int64_t after = 0;
  // stoll throws both on text that is no number and on one out of range; either becomes a 400.
  try {
    after = std::stoll(*a);
  } catch (...) {
    return refusal(400, "invalid_request");
  }
  // A cursor equal to floor is still served. floor starts at -1, so after=0 works in a new
  // workspace; after compact at sequence 9, after=8 is gone and after=9 is not.
  if (*g != generation || *e != epoch || after < floor) return refusal(410, "gone");
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [id, record] : records)
    if (record.version > after && offered(&request, record.kind)) order.emplace_back(record.version, id);
  std::sort(order.begin(), order.end());
  json body = head_fields();
  std::int64_t last = sequence;
  for (const auto& [version, id] : order) {
    if (body["changes"].size() == 64) break;
    body["changes"].push_back(change_of(id, records.at(id)));
    last = version;
  }
  // A full page ends at its last version so that the next request resumes there. With 100 offered
  // changes at versions 1 to 100, the first page stops at cursor 64 and the second brings the
  // other 36 and cursor 100. A shorter page moves straight to sequence, past versions this client
  // is not offered.
  body["cursor"] = body["changes"].size() == 64 ? last : sequence;
  return answer(200, body);
}

SyncAnswer MockWorkspace::commit(const MockRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["mutations"].is_array()) return refusal(400, "invalid_request");
  if (body["generation"] != generation || body["epoch"] != epoch) return refusal(410, "gone");
  // Checked whole before anything is written.
  for (const auto& m : body["mutations"]) {
    const std::string op = m.value("operation_id", "");
    // An operation already carried out skips the checks and gets its stored change again below. A
    // client can thus repeat a commit whose answer it lost, although its base_version is stale by
    // then.
    if (operations.count(op)) continue;
    const std::string kind = kind_of(m["value"]);
    if ((kind == "known_hosts" && !known_hosts) || (extended_kind(kind) && !extended_sync)) {
      refusals.push_back("kind " + kind + " not carried");
      return refusal(400, "unsupported_kind");
    }
    const std::string id = m.value("id", "");
    const auto it = records.find(id);
    const std::int64_t current = it == records.end() ? 0 : it->second.version;
    const std::int64_t base = m.value("base_version", std::int64_t(-1));
    const bool deleted = it != records.end() && it->second.value.is_null();
    // A missing record counts as version 0, so base 0 creates it. A deleted one keeps its version
    // but takes base 0 too, so its id can be used again: deleted at version 7, it accepts 7 or 0
    // but not 5. A mutation without base_version gets -1 and so conflicts.
    if (base != current && !(deleted && base == 0)) {
      json conflict = {{"id", id}, {"current", it == records.end() ? json() : change_of(id, it->second)}};
      return answer(409, conflict);
    }
  }
  json out = {{"changes", json::array()}};
  for (const auto& m : body["mutations"]) {
    const std::string op = m.value("operation_id", "");
    if (auto seen = operations.find(op); seen != operations.end()) {
      out["changes"].push_back(seen->second);
      continue;
    }
    const std::string id = m["id"];
    Record& record = records[id];
    // Mutations of one commit get versions of their own: with sequence at 10, two new ones become
    // 11 and 12.
    record.version = ++sequence;
    record.value = m.contains("value") ? m["value"] : json();
    // A deletion keeps the earlier kind, which offered needs to hold the deletion back from
    // clients that do not take that kind.
    if (!record.value.is_null()) record.kind = kind_of(record.value);
    json change = change_of(id, record);
    operations[op] = change;
    out["changes"].push_back(std::move(change));
  }
  return answer(200, out);
}

SyncAnswer MockWorkspace::put_vault(const MockRequest& request) {
  json update = json::parse(request.body, nullptr, false);
  if (!update.is_object() || !update["envelope"].is_object() || !update["public_key"].is_string() ||
      !update["signature"].is_string() || !update["base_version"].is_number_integer())
    return refusal(400, "invalid_request");
  if (update["generation"] != generation || update["epoch"] != epoch) return refusal(409, "stale_vault");
  // No vault counts as version 0, so the first upload must have base_version 0 and is stored as
  // version 1.
  const std::int64_t current = vault ? (*vault)["version"].get<std::int64_t>() : 0;
  if (update["base_version"].get<std::int64_t>() != current) return refusal(409, "stale_vault");
  const auto text = signed_text(update);
  const auto key = unbase64url(update["public_key"].get<std::string>());
  const auto signature = unbase64url(update["signature"].get<std::string>());
  if (!text || !key || !signature || !ed25519_verify(*key, *signature, *text)) {
    refusals.push_back("vault signature");
    return refusal(403, "bad_signature");
  }
  // Until an upload has been accepted any key will do; afterwards the key must stay the same until
  // reset clears the pin. The signature is checked first, so this refusal means a valid signature
  // by another key.
  if (pinned_key && *pinned_key != update["public_key"]) {
    refusals.push_back("vault key not pinned");
    return refusal(403, "key_not_pinned");
  }
  pinned_key = update["public_key"].get<std::string>();
  vault = json{{"generation", generation},
               {"epoch", epoch},
               {"version", current + 1},
               {"max_vault_format", max_vault_format},
               {"envelope", update["envelope"]}};
  return answer(200, *vault);
}

SyncAnswer MockWorkspace::reset(const MockRequest& request) {
  if (!reset_supported) return refusal(404, "not_found");
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["replacement"].is_string()) return refusal(400, "invalid_request");
  const std::string replacement = body["replacement"];
  // Must come before the generation check: a repeated reset still names the old generation and
  // would otherwise get 410 although it had succeeded.
  if (generation == replacement) return answer(200, json(replacement));
  if (body["generation"] != generation || body["epoch"] != epoch) return refusal(410, "gone");
  generation = replacement;
  epoch = random_uuid_text();
  records.clear();
  operations.clear();
  vault.reset();
  pinned_key.reset();
  // sequence is not set back, so versions go on rising across generations. With sequence at 40,
  // the next record gets 41 and a feed must start from 40 or later.
  floor = sequence;
  return answer(200, json(replacement));
}

// A known path asked with another method also ends in nullopt.
std::optional<SyncAnswer> MockWorkspace::route(const MockRequest& request, std::string_view query) {
  const std::string& path = request.path;
  if (path.ends_with("/commit") && request.method == "POST") return commit(request);
  if (path.ends_with("/changes") && request.method == "GET") return changes(request, query);
  if (path.ends_with("/snapshot") && request.method == "GET") return SyncAnswer{200, snapshot(&request)};
  if (path.ends_with("/vault/reset") && request.method == "POST") return reset(request);
  if (path.ends_with("/vault") && request.method == "GET") {
    if (!vault) return refusal(404, "not_found");
    return answer(200, *vault);
  }
  if (path.ends_with("/vault") && request.method == "PUT") return put_vault(request);
  return std::nullopt;
}

}  // namespace tarno::testing::detail
