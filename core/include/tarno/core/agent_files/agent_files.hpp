#pragma once
// Agent files: the one-time tickets under which an agent sends one HTTP PUT
// or GET of file bytes, the staged artifacts an upload can leave inside the
// daemon, and the records they share (the request, the remote target, the
// publication receipt of a remote upload).
//
// This is the core's registry and its rules only; the checks against the
// store and the byte streams are the service's (service/mcp/agent_files).
// A ticket lives for 900 seconds; after issue only its state and artifact
// slot change (under its own mutex) and its token may be cancelled. The
// map lock is always taken before a ticket's lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/grant.hpp"

namespace tarno::core::agent_files {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kUploadPrefix = ".agent-upload.tarno-";
inline constexpr std::uint64_t kRemoteLimit = 1'073'741'824;
inline constexpr std::uint64_t kSshConfigLimit = 4'194'304;
inline constexpr std::uint64_t kApkLimit = 134'217'728;
inline constexpr std::uint64_t kShareLimit = 134'217'728;
inline constexpr std::size_t kStreams = 4;
inline constexpr std::size_t kArtifacts = 4;
inline constexpr std::size_t kMaxTickets = 256;
inline constexpr std::size_t kMaxGrantTickets = 16;
inline constexpr std::chrono::seconds kTicketLife{900};
inline constexpr std::chrono::milliseconds kRecheck{300};
inline constexpr std::size_t kCopyBuffer = 65'536;
inline constexpr std::size_t kRemoteCopyBuffer = 8'192;
inline constexpr std::string_view kPublications = "agent_file_publications";
inline constexpr std::uint64_t kMaxPublications = 10'000;
inline constexpr std::string_view kArtifactDirectory = "agent-artifacts";

// ---- Records ----

struct FileRequest {
  std::string target_id;
  std::string name;  // also read from `path`
  std::string request_id;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  bool overwrite = false;
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

// Strict: an object with the six members (name or path, never both) or an
// array of the six values in order; nothing else. The error is a short
// reason, for fuzzing and tests; callers answer their own message.
std::expected<FileRequest, std::string> read_file_request(const json::Value& value);
// The six members in byte order of their keys, size and sha256 null when
// absent.
json::Value file_request_value(const FileRequest& request);

struct RemoteFileTarget {
  std::string host_id;
  std::string directory;
  std::string route;
  friend bool operator==(const RemoteFileTarget&, const RemoteFileTarget&) = default;
};

struct Publication {
  std::string id;
  std::string fingerprint;
  bool completed = false;
};
// {"id":…,"fingerprint":…,"completed":…} in that order.
std::string write_publication(const Publication& publication);
// All three members required, others ignored.
std::optional<Publication> read_publication(std::string_view text);

// Hex SHA-256 of "<grant id>:<request id>".
std::string publication_key(std::string_view grant_id, const FileRequest& request);
// Hex SHA-256 of the compact [target, request] with sorted keys.
std::string publication_fingerprint(const RemoteFileTarget& target, const FileRequest& request);

// ---- Names and paths ----

// 1 to 255 bytes, not "." or "..", no '/', '\\' or control character, not
// the upload staging prefix.
bool file_name(std::string_view name);
// "/", or at most 4,096 bytes of "/"-separated valid file names.
bool directory(std::string_view path);
// An absolute file path as (directory, last component).
std::optional<std::pair<std::string, std::string>> split_remote_file(std::string_view path);
// The directory without trailing slashes, "/", the name.
std::string path_in(std::string_view directory, std::string_view name);
// 64 lower-case hex digits.
bool sha256_text(std::string_view text);
// 1 to 128 bytes, no control character (below 32, 127 to 159).
bool request_id(std::string_view text);

// The byte limit of a staged artifact kind for the grant, or none when the
// kind is unknown or the grant may not stage it.
std::optional<std::uint64_t> artifact_limit(std::string_view kind, const protocol::Grant& grant);

// ---- Digests ----

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // finishes the digest

 private:
  void* ctx_;
};
std::string sha256_hex(std::string_view bytes);
// Constant time for equal lengths.
bool same_secret(std::string_view a, std::string_view b);

// ---- Files ----

// A staged file in agent-artifacts: its name goes when the last holder
// drops it, its permit with it.
struct AgentArtifact {
  AgentArtifact(kernel::Permit permit, std::filesystem::path path, int fd);
  ~AgentArtifact();
  AgentArtifact(const AgentArtifact&) = delete;
  AgentArtifact& operator=(const AgentArtifact&) = delete;

  kernel::Permit permit;
  const std::filesystem::path path;
  const int fd;  // read and write
};

// Removes agent-artifacts with its content and makes it again, 0700.
// Blocking.
std::expected<void, protocol::Error> prepare_artifact_directory(const std::filesystem::path& data_dir);
// An unnamed file in `dir` for reading and writing: O_TMPFILE, or a
// unique name unlinked at once where that is refused. Blocking.
std::expected<int, protocol::Error> open_scratch(const std::filesystem::path& dir);
// A new file `<prefix><6 random alphanumerics><suffix>` in `dir`, created
// exclusively, 0600; its path and a read-write descriptor. Blocking.
std::expected<std::pair<std::filesystem::path, int>, protocol::Error> create_staged(const std::filesystem::path& dir,
                                                                                    std::string_view prefix,
                                                                                    std::string_view suffix);

// ---- Tickets ----

enum class State : std::uint8_t { ready, running, publishing, completed, failed, outcome_unknown, cancelled };
std::string_view state_name(State state);

struct Ticket {
  FileRequest request;
  std::string data_token;
  std::string owner;
  std::string owner_token_hash;
  std::optional<RemoteFileTarget> target;
  Clock::time_point expires_at;
  kernel::CancellationToken cancel;
  std::string id;
  bool shared = false;
  bool download = false;

  // Guards state and artifact.
  mutable std::mutex mutex;
  State state = State::ready;
  std::shared_ptr<AgentArtifact> artifact;

  State current() const;
  std::shared_ptr<AgentArtifact> current_artifact() const;
  // {id, state}; with details while ready also url, data_token, method and
  // expires_in_seconds; a completed staged artifact whose file is still
  // there also artifact_id.
  json::Value result(bool details, std::uint16_t port, Clock::time_point now) const;
};

// The proof that a ticket was activated: one stream permit. Released
// without complete(), it settles the state (cancelled, failed, or
// outcome_unknown while publishing).
class Active {
 public:
  Active(std::shared_ptr<Ticket> ticket, kernel::Permit permit);
  ~Active();
  Active(Active&&) noexcept = default;
  Active& operator=(Active&&) noexcept = default;

  const std::shared_ptr<Ticket>& ticket() const { return ticket_; }
  void complete() const;

 private:
  std::shared_ptr<Ticket> ticket_;
  kernel::Permit permit_;
};

class AgentFiles {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit AgentFiles(Now now = {});

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // For tests: the clock tickets are judged by.
  void set_clock(Now now) { now_ = std::move(now); }

  const std::shared_ptr<kernel::Semaphore> streams;
  const std::shared_ptr<kernel::Semaphore> artifacts;

  // The map and its lock; prune() under it.
  std::mutex tickets_mutex;
  std::map<std::string, std::shared_ptr<Ticket>, std::less<>> tickets;
  void prune_locked(Clock::time_point now);

  // The live ticket of `id` (hyphenated lower case): not yet expired.
  std::shared_ptr<Ticket> live(std::string_view id);
  // Cancels the tickets of a grant; ready and running ones become
  // cancelled, publishing ones are left to finish.
  void revoke(std::string_view grant_id);

 private:
  Now now_;
};

}  // namespace tarno::core::agent_files
