/*
 * Adapts a terminal session to OutputSource by forwarding attach permits, change notices and reads
 * to it. The adapter shares ownership, so the session lives at least as long as its reader.
 */
#include "tarno/daemon/session_output.hpp"

#include "tarno/json/record.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::daemon::control {

namespace {

class SessionOutput final : public OutputSource {
 public:
  explicit SessionOutput(std::shared_ptr<core::terminal::Session> session) : session_(std::move(session)) {}

  std::optional<kernel::Permit> try_attach() override { return session_->stream_permits.try_acquire(); }
  kernel::Notify::Listener listen() override { return session_->output_changed.listen(); }
  core::stream::OutputRead read(std::uint64_t cursor, std::uint64_t limit) override {
    // The temporary from lock() lives to the end of the full expression, so it is held throughout
    // read().
    return session_->output.lock()->read(cursor, limit);
  }
  Status status() override {
    const protocol::SessionInfo info = session_->snapshot();
    // A running session yields a default Status; the JSON is written only once it has ended.
    if (!info.ended()) return {};
    return {true, json::write(info)};
  }

 private:
  std::shared_ptr<core::terminal::Session> session_;
};

}  // namespace

std::shared_ptr<OutputSource> session_output(std::shared_ptr<core::terminal::Session> session) {
  return std::make_shared<SessionOutput>(std::move(session));
}

}  // namespace tarno::daemon::control
