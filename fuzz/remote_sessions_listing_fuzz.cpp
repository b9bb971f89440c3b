// The tmux and screen listings are what a host prints, and a host prints
// anything. No output may make the parsers misbehave, and every session
// they accept has a usable name, a handle the attach command can quote and
// a key of its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/remote_sessions/mux.hpp"

namespace mux = tarno::core::service::remote_sessions;

namespace {

void check(const mux::RemoteSession& session) {
  if (!mux::usable_name(session.name)) std::abort();
  const std::string_view prefix = session.backend == mux::Backend::tmux ? "tmux:" : "screen:";
  if (!session.key.starts_with(prefix)) std::abort();
  if (session.handle.empty() || session.attach_command().rfind("/bin/sh -c '", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto line : mux::listing_lines(text))
    if (auto session = mux::parse_tmux(line)) check(*session);
  const auto half = text.size() / 2;
  for (const auto& session : mux::parse_screen(text.substr(0, half), text.substr(half))) check(session);
  auto screen = mux::screen_listing(text, size % 3 == 0 ? 0 : 1);
  auto tmux = mux::tmux_listing(text, text, size % 2 == 0 ? 0 : 1);
  auto merged = mux::merge(std::move(tmux), std::move(screen));
  if (merged) {
    for (const auto& session : merged->sessions) check(session);
    if (merged->available != merged->create_backend.has_value()) std::abort();
    (void)mux::free_name(merged->sessions);
  }
  return 0;
}
