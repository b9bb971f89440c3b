// The command texts the daemon sends to hosts for tmux and GNU screen: the
// shell wrapper, attaching, creating, renaming and ending sessions.
#include <nlohmann/json.hpp>

#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/remote_sessions/mux.hpp"
#include "tarno/text/shell.hpp"

namespace tarno::core::service::remote_sessions {

namespace {

// Makes sure the multiplexer starts with a UTF-8 character type even where
// the login environment sets none.
constexpr std::string_view kUtf8Prelude =
    "\n"
    "case \"$(locale charmap 2>/dev/null)\" in\n"
    "    UTF-8|UTF8) ;;\n"
    "    *)\n"
    "        for tarno_locale in C.UTF-8 en_US.UTF-8 C.utf8; do\n"
    "            case \"$(LC_ALL=\"$tarno_locale\" locale charmap 2>/dev/null)\" in\n"
    "                UTF-8|UTF8)\n"
    "                    if [ -n \"${LC_ALL-}\" ]; then\n"
    "                        export LC_ALL=\"$tarno_locale\"\n"
    "                    else\n"
    "                        export LC_CTYPE=\"$tarno_locale\"\n"
    "                    fi\n"
    "                    break\n"
    "                    ;;\n"
    "            esac\n"
    "        done\n"
    "        ;;\n"
    "esac\n";

}  // namespace

std::string_view backend_name(Backend backend) { return backend == Backend::tmux ? "tmux" : "screen"; }

std::string_view activity_name(MuxActivity activity) { return activity == MuxActivity::idle ? "idle" : "running"; }

json::Value to_json(const RemoteSession& session) {
  json::Value out = json::Value::object();
  out["key"] = session.key;
  out["name"] = session.name;
  out["attached"] = session.attached;
  if (session.activity) out["activity"] = std::string(activity_name(*session.activity));
  if (session.input_ready) out["input_ready"] = *session.input_ready;
  out["backend"] = std::string(backend_name(session.backend));
  return out;
}

json::Value to_json(const Inventory& inventory) {
  json::Value sessions = json::Value::array();
  for (const auto& session : inventory.sessions) sessions.push_back(to_json(session));
  json::Value out = json::Value::object();
  out["available"] = inventory.available;
  out["sessions"] = std::move(sessions);
  out["incomplete"] = inventory.incomplete;
  return out;
}

std::string mux_shell(std::string_view script) {
  std::string full = "export PATH=\"${PATH:+$PATH:}/opt/homebrew/bin:/usr/local/bin\"\n";
  full += script;
  return "/bin/sh -c " + text::quote_posix(full);
}

bool usable_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string RemoteSession::attach_command() const {
  const std::string h = text::quote_posix(handle);
  return mux_shell(backend == Backend::tmux ? "exec tmux -u attach-session -t " + h : "exec screen -U -x " + h);
}

std::string RemoteSession::management_command(std::string_view action, std::string_view name) const {
  const std::string h = text::quote_posix(handle);
  const std::string n = text::quote_posix(name);
  const bool rename = action == "rename";
  if (backend == Backend::tmux)
    return mux_shell(rename ? "exec tmux rename-session -t " + h + " " + n : "exec tmux kill-session -t " + h);
  return mux_shell(rename ? "exec screen -S " + h + " -X sessionname " + n : "exec screen -S " + h + " -X quit");
}

std::string create_mux_command(Backend backend, std::string_view name) {
  const std::string q = text::quote_posix(name);
  std::string command;
  std::string tail;
  if (backend == Backend::tmux) {
    command = "tmux -u new-session -d -P -F " + text::quote_posix(kTmuxFormat) + " -s " + q;
    // Mouse on, and the prefix key off while it is still tmux's default, for
    // the new session only; -o leaves options the user set alone.
    tail = " \\; set-option -oq -t " + q + " mouse on \\; if-shell -F -t " + q + " " +
           text::quote_posix("#{==:#{prefix},C-b}") + " " + text::quote_posix("set-option -oq prefix None");
  } else {
    command = "screen -U -dmS " + q;
  }
  std::string script(kUtf8Prelude);
  script += "if [ -f \"$HOME/.tarno-tasks-v1/enabled\" ] && [ -r \"$HOME/.tarno-tasks-v1/launch.sh\" ]; then exec ";
  script += command;
  script += " /bin/sh \"$HOME/.tarno-tasks-v1/launch.sh\"";
  script += tail;
  script += "; fi; exec ";
  script += command;
  script += tail;
  return mux_shell(script);
}

std::string tmux_list_script() {
  return "command -v tmux >/dev/null 2>&1 || exit 69; LC_ALL=C exec tmux -u list-sessions -F " +
         text::quote_posix(kTmuxFormat);
}

std::string screen_list_script() {
  return "\n"
         "command -v screen >/dev/null 2>&1 || exit 69\n"
         "list=$(LC_ALL=C screen -ls 2>&1)\n"
         "printf '%s\\nTARNO_SCREEN_PROCESSES\\n' \"$list\"\n"
         "pids=$(printf '%s\\n' \"$list\" | awk '/^[[:blank:]]+[0-9]+\\./ { x=$1; sub(/\\..*/, \"\", x); "
         "if (++n <= 256) printf \"%s%s\", (n == 1 ? \"\" : \",\"), x }') || exit 70\n"
         "if [ -n \"$pids\" ]; then LC_ALL=C ps -p \"$pids\" -o pid= -o lstart=; fi\n";
}

protocol::RpcError remote_error(std::string_view code, std::string_view key) {
  return protocol::RpcError::localized(code, key);
}

protocol::RpcError query_failed() {
  return remote_error("remote_session_query_failed", "core.remote_sessions.query_failed");
}

protocol::RpcError missing() { return remote_error("remote_session_missing", "core.remote_sessions.missing"); }

}  // namespace tarno::core::service::remote_sessions
