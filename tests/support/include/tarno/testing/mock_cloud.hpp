#pragma once
// A stand-in for the cloud account and sync services, speaking their
// documented HTTP API on 127.0.0.1: the OAuth authorize (PKCE S256,
// answered with a 302 to the redirect URI), token (single-use codes,
// rotating JWT-shaped refresh tokens carrying a `jti`) and revoke
// endpoints, the v1/v2 session check, the device report and the workspace
// snapshot. HTTPS under a TestCa certificate, or plain HTTP. Every request
// is logged; any answer can be replaced by a status, delayed, dropped or
// left unanswered.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarno::testing {

class MockProfile;

struct MockRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t connection = 0;  // which accepted connection carried it, from 1
  std::optional<std::string> header(std::string_view name) const;
};

// What to do with the next requests whose path ends with a suffix.
struct MockFault {
  unsigned status = 0;  // answer this status with `body` (an empty JSON object when empty)
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;    // close the connection without answering
  bool silent = false;  // keep the connection and never answer
  int times = 1;        // how many requests; -1 for every one
  int skip = 0;         // matching requests answered as usual before the first one it takes
};

struct MockAccount {
  std::string subject = "https://accounts.test#user-1";
  std::optional<std::string> account_id = "2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b";
  std::optional<std::string> personal_space_id = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
};

// What the sync service carries and accepts.
struct MockSyncSwitches {
  bool known_hosts = true;
  bool extended_sync = true;
  unsigned max_vault_format = 3;
  bool vault_reset = true;  // false: "vault/reset" answers 404
};

class MockCloud {
 public:
  struct Options {
    // With a certificate the service speaks HTTPS, else plain HTTP.
    std::optional<std::filesystem::path> cert;
    std::optional<std::filesystem::path> key;
  };
  static std::expected<std::unique_ptr<MockCloud>, std::string> start(Options options);
  ~MockCloud();
  MockCloud(const MockCloud&) = delete;
  MockCloud& operator=(const MockCloud&) = delete;

  std::uint16_t port() const;
  // "https://localhost:PORT" or "http://127.0.0.1:PORT".
  std::string base() const;
  void stop();

  void set_account(MockAccount account);
  void set_expires_in(std::uint64_t seconds);
  void set_token_type(std::string type);
  void fault(std::string path_suffix, MockFault fault);
  void clear_faults();
  // The snapshot body answered for ".../snapshot" in place of the
  // workspace's own.
  void set_snapshot(std::string body);

  // The sync workspace behind "v1/" and "v2/spaces/<id>/": commit, changes
  // (pages of 64 after `after`), snapshot, vault (GET, signed PUT pinned to
  // its first key) and vault/reset.
  void add_token(std::string token);  // a bearer token the service accepts
  void set_sync(MockSyncSwitches switches);
  void new_epoch();
  void compact();  // feeds from before the current head answer 410
  std::int64_t head() const;
  std::string generation() const;
  // (id, value JSON) of every record, deletions as "null".
  std::vector<std::pair<std::string, std::string>> records() const;
  void put_record(std::string id, std::string value);
  std::optional<std::string> vault() const;
  void set_vault(std::string record);  // replaces the stored vault record as it is
  // Why the service refused requests (signatures, kinds, pins).
  std::vector<std::string> refusals() const;
  // Texts that must never reach the service: each request that carries
  // one is listed by leaks().
  void forbid(std::string secret);
  std::vector<std::string> leaks() const;

  std::vector<MockRequest> requests() const;
  std::vector<MockRequest> requests_to(std::string_view path_suffix) const;
  // The refresh tokens revoked so far, and whether one is still current.
  std::vector<std::string> revoked() const;
  bool refresh_current(std::string_view token) const;
  // The access tokens issued so far.
  std::vector<std::string> access_tokens() const;
  // The account profile the sync and account services answer.
  MockProfile& profile();

  struct State;

 private:
  MockCloud() = default;
  std::shared_ptr<State> state_;
};

// The browser of the sign-in tests: GETs the authorize URL (the mock's CA
// trusted) and answers the Location of the 302.
std::expected<std::string, std::string> follow_authorize(const std::string& url, const std::filesystem::path& ca);

}  // namespace tarno::testing
