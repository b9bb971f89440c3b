// The activity query reads pane and process listings that a host prints,
// and a host prints anything. No text may make it misbehave; what it sets is
// consistent (a screen session that is busy is never ready, one whose
// windows are idle always is) and it never touches a session's identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/remote_sessions/mux.hpp"

namespace mux = tarno::core::service::remote_sessions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto line : mux::listing_lines(text))
    if (auto row = mux::foreground_process(line)) {
      if (row->second.tpgid == 0 || row->second.name.find('/') != std::string_view::npos ||
          row->second.name.starts_with('-'))
        std::abort();
    }
  std::vector<mux::RemoteSession> sessions(3);
  sessions[0].key = "tmux:7:100:$1";
  sessions[1].key = "tmux:1:1:$0";
  sessions[2].key = "screen:900:x";
  sessions[2].handle = "900.build";
  sessions[2].backend = mux::Backend::screen;
  const auto before = sessions;
  mux::apply_activity_output(sessions, text);
  const auto half = text.size() / 2;
  mux::apply_activity(sessions, text.substr(0, half), text.substr(half));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].key != before[i].key || sessions[i].handle != before[i].handle) std::abort();
    (void)mux::to_json(sessions[i]);
  }
  const auto& screen = sessions[2];
  if (screen.activity.has_value() != screen.input_ready.has_value()) std::abort();
  if (screen.activity && *screen.input_ready != (*screen.activity == mux::MuxActivity::idle)) std::abort();
  return 0;
}
