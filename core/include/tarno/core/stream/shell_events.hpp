#pragma once
// ShellEvents: what an integrated shell reports about itself in its output.
//
// The shell-integration scripts print operating-system commands (ESC "]",
// a payload, BEL or ESC "\") into the terminal output:
//   133;A  a prompt starts            133;C  a command starts
//   7;file://<authority><path>        the working directory (percent-encoded)
//   633;TarnoHistory;<token>;<shell>;<path>   the shell's history file
// Other payloads (133;B, 133;D, 633;TarnoCommand, …) pass unread. The parser
// only reads: the output reaches the buffers unchanged.
//
// One per session, fed every chunk of standard output in order under the
// session's shell lock. A sequence split across chunks is kept (at most
// 8,192 bytes of one; a longer one is discarded and resets the directory and
// the prompt state).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::stream {

enum class HistoryShell { zsh, bash };

struct ShellHistory {
  HistoryShell shell = HistoryShell::zsh;
  std::string path;  // absolute, at most 4,096 bytes

  friend bool operator==(const ShellHistory&, const ShellHistory&) = default;
};

inline constexpr std::size_t kShellPendingLimit = 8192;

class ShellEvents {
 public:
  // `authority`: the host name that directory reports must carry ("local"
  // for local shells, the host address for SSH shells).
  explicit ShellEvents(std::string authority) : authority_(std::move(authority)) {}

  void feed(ByteView bytes);

  // History reports are accepted only with this token.
  void bind_history_token(std::optional<std::string> token) { history_token_ = std::move(token); }

  const std::optional<std::string>& cwd() const { return cwd_; }
  bool idle() const { return idle_; }
  bool command_running() const { return command_running_; }
  const std::optional<ShellHistory>& history() const { return history_; }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  void interpret(std::string_view payload);

  std::string pending_;
  std::string authority_;
  std::optional<std::string> cwd_;
  std::optional<std::string> history_token_;
  std::optional<ShellHistory> history_;
  bool idle_ = false;
  bool command_running_ = false;
};

// Percent-decodes a reported path: "%" must be followed by two hexadecimal
// digits. Absent when that fails, when the result is not UTF-8, or when it
// holds a control character (C0, DEL or C1).
std::optional<std::string> decode_path(std::string_view text);

}  // namespace tarno::core::stream
