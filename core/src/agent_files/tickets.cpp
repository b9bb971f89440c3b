// The ticket registry, the ticket views and the staged files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::agent_files {

namespace fs = std::filesystem;
using protocol::Error;

namespace {

// Indexed by the numeric value of State, so the order must follow the enum.
constexpr std::array<std::string_view, 7> kStateNames = {"ready",  "running",         "publishing", "completed",
                                                         "failed", "outcome_unknown", "cancelled"};

// Takes the code as an argument because building the text may change errno, and because some
// callers have an error_code instead.
Error os_error(std::string_view what, const fs::path& path, int code) {
  return Error(std::string(what) + " " + path.string() + ": " + std::strerror(code));
}

std::string random_alphanumerics(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::uint8_t> bytes(n);
  std::string out;
  out.reserve(n);
  // 62 letters: bytes of 248 and above are drawn again, so that every
  // letter is as likely.
  while (out.size() < n) {
    platform::random_bytes(bytes);
    for (std::uint8_t b : bytes) {
      // 248 is 4 times 62, so each letter has four byte values; 248 to 255 would give A to H a
      // fifth. A further round draws n bytes again though fewer are needed, hence the check of the
      // size.
      if (b < 248 && out.size() < n) out += kAlphabet[b % 62];
    }
  }
  return out;
}

}  // namespace

std::string_view state_name(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

// A snapshot: the state may have moved on by the time the caller looks at it.
State Ticket::current() const {
  std::lock_guard lock(mutex);
  return state;
}

// The returned pointer keeps the staged file in place while the caller uses it, since the file is
// removed with the last owner.
std::shared_ptr<AgentArtifact> Ticket::current_artifact() const {
  std::lock_guard lock(mutex);
  return artifact;
}

json::Value Ticket::result(bool details, std::uint16_t port, Clock::time_point now) const {
  State s;
  bool has_artifact;
  {
    // State and artifact are read under one lock so that they belong to the same moment.
    std::lock_guard lock(mutex);
    s = state;
    has_artifact = artifact != nullptr;
  }
  json::Value out = json::Value::object();
  out["id"] = id;
  out["state"] = state_name(s);
  // The address and the token appear only when details are asked for and the ticket still waits to
  // be used.
  if (s == State::ready && details) {
    out["url"] = "http://127.0.0.1:" + std::to_string(port) + "/agent-files/" + id;
    out["data_token"] = data_token;
    out["method"] = download ? "GET" : "PUT";
    // An expired ticket gives 0; a negative count would turn into a huge number in the unsigned
    // cast below. Part seconds are dropped, so 1.9 s left is reported as 1.
    const auto left = expires_at > now ? std::chrono::duration_cast<std::chrono::seconds>(expires_at - now).count() : 0;
    out["expires_in_seconds"] = static_cast<std::uint64_t>(left);
  }
  // The artifact goes by the id of its ticket.
  if (s == State::completed && !target && !shared && has_artifact) out["artifact_id"] = id;
  return out;
}

Active::Active(std::shared_ptr<Ticket> ticket, kernel::Permit permit)
    : ticket_(std::move(ticket)), permit_(std::move(permit)) {}

// Settles a ticket whose work ended without complete(), on whatever path. A running one becomes
// cancelled or failed, depending on its cancel signal. One caught while publishing becomes
// outcome_unknown, as nothing here tells whether the publication took effect.
Active::~Active() {
  if (!ticket_) return;
  std::lock_guard lock(ticket_->mutex);
  if (ticket_->state == State::running)
    ticket_->state = ticket_->cancel.is_cancelled() ? State::cancelled : State::failed;
  else if (ticket_->state == State::publishing)
    ticket_->state = State::outcome_unknown;
}

// A ticket that revoke() has already cancelled stays cancelled.
void Active::complete() const {
  std::lock_guard lock(ticket_->mutex);
  if (ticket_->state == State::running || ticket_->state == State::publishing) ticket_->state = State::completed;
}

AgentFiles::AgentFiles(Now now)
    : streams(std::make_shared<kernel::Semaphore>(kStreams)),
      artifacts(std::make_shared<kernel::Semaphore>(kArtifacts)),
      now_(std::move(now)) {}

// The caller must hold tickets_mutex. Only the registry's reference goes; work that still holds
// the ticket keeps it alive.
void AgentFiles::prune_locked(Clock::time_point now) {
  std::erase_if(tickets, [now](const auto& entry) { return now >= entry.second->expires_at; });
}

std::shared_ptr<Ticket> AgentFiles::live(std::string_view id) {
  const auto now = this->now();
  std::lock_guard lock(tickets_mutex);
  const auto it = tickets.find(id);
  // An expired ticket counts as absent even before prune_locked() has removed it; both treat the
  // exact moment of expiry as expired.
  if (it == tickets.end() || now >= it->second->expires_at) return nullptr;
  return it->second;
}

void AgentFiles::revoke(std::string_view grant_id) {
  std::lock_guard lock(tickets_mutex);
  for (auto& [id, ticket] : tickets) {
    if (ticket->owner != grant_id) continue;
    // Lock order: tickets_mutex first, then the ticket's own. Code that took them the other way
    // round could deadlock with this loop.
    std::lock_guard state(ticket->mutex);
    // A publication under way is neither signalled nor relabelled; its Active settles the state.
    if (ticket->state == State::publishing) continue;
    ticket->cancel.cancel();
    if (ticket->state == State::ready || ticket->state == State::running) ticket->state = State::cancelled;
  }
}

// Takes over the file and the descriptor: the destructor removes the one and closes the other.
AgentArtifact::AgentArtifact(kernel::Permit permit, fs::path path, int fd)
    : permit(std::move(permit)), path(std::move(path)), fd(fd) {}

AgentArtifact::~AgentArtifact() {
  ::unlink(path.c_str());
  ::close(fd);
}

// Deletes whatever the directory holds, so it must run before the first artifact is staged there.
std::expected<void, Error> prepare_artifact_directory(const fs::path& data_dir) {
  const fs::path dir = data_dir / kArtifactDirectory;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(os_error("Cannot remove", dir, ec.value()));
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error("Cannot create", dir, ec.value()));
  // create_directories() leaves the mode to the umask, so owner-only access is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error("Cannot protect", dir, errno));
  return {};
}

// Opens a file that has no name once this returns, so its space is freed when the last descriptor
// closes. The caller owns the descriptor.
std::expected<int, Error> open_scratch(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a name nobody knows, gone at once.
  std::string name = (dir / ".agent-scratch-XXXXXX").string();
  // mkostemp() writes the chosen name over the X's, which is why `name` is a modifiable string;
  // the unlink needs that result.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("Cannot create a scratch file in", dir, errno));
  ::unlink(name.c_str());
  return fd;
}

// Creates a new file under a random name. The caller gets both path and descriptor and has to
// remove the one and close the other.
std::expected<std::pair<fs::path, int>, Error> create_staged(const fs::path& dir, std::string_view prefix,
                                                             std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = dir / (std::string(prefix) + random_alphanumerics(6) + std::string(suffix));
    // O_EXCL makes a taken name fail with EEXIST instead of opening someone else's file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{std::move(path), fd};
    // Only a name clash is worth another draw; a missing directory, for instance, would fail the
    // same way each time.
    if (errno != EEXIST) return std::unexpected(os_error("Cannot create", path, errno));
  }
  return std::unexpected(Error("Cannot find a free staged file name in " + dir.string()));
}

}  // namespace tarno::core::agent_files
