#pragma once
// The notification parser every interactive terminal feeds its output to.
//
// A byte-level scanner for what programs, shells and coding agents write to
// a terminal to get the user's attention: BEL; OSC 9 (a text); OSC 99 (the
// kitty desktop-notification protocol, chunked, with its capability query);
// OSC 777 "notify" (title and body, or a "tarno-v1:" JSON agent event);
// OSC 133 / OSC 633 command marks, reported as finished commands with their
// exit code and duration; and tmux passthrough DCS strings, whose wrapped
// sequences count as if written directly. Everything else (CSI, other OSC
// numbers, SOS/PM/APC, other DCS) is skipped. It never alters the output.
//
// Sequences may be split across calls. One call returns at most 16 signals
// and then one "overflow" signal counting what it dropped. Hook signals of
// agents (source "*_hook") displace plain ones when the list is full.
//
// Not thread-safe: a session keeps it under its own lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::notifications::parser {

// One notification on its way to the hub.
struct Signal {
  std::optional<std::uint64_t> created_at;  // ms since the epoch; absent: when recorded
  std::string source;
  std::string kind;
  std::string title;
  std::string summary;
  std::string run_id;
  std::string event_id;  // the producer's own id of this occurrence
  std::string request_id;
  std::string identifier;  // OSC 99 notification id
  std::optional<std::string> import_id;
  // Bytes the terminal expects back (an OSC 99 capability answer): such a
  // signal is answered by its session, never submitted.
  std::optional<std::string> reply;

  friend bool operator==(const Signal&, const Signal&) = default;
};

inline constexpr std::size_t kMaxSignalsPerFeed = 16;
inline constexpr std::size_t kOscLimit = 16'384;
inline constexpr std::size_t kDcsLimit = 32'768;

// Drops control characters (C0, DEL, C1) and bidirectional overrides and
// isolates, then keeps the first `limit` characters.
std::string clean(std::string_view text, std::size_t limit);

class Parser {
 public:
  using Clock = std::chrono::steady_clock;

  std::vector<Signal> feed(ByteView bytes) { return feed(bytes, Clock::now()); }
  // With the instant taken as "now" for command marks and OSC 99 expiry.
  std::vector<Signal> feed(ByteView bytes, Clock::time_point now);

 private:
  enum class State : std::uint8_t {
    ground,
    escape,
    csi,
    osc,
    osc_escape,
    osc_discard,
    osc_discard_escape,
    ignore,
    ignore_escape,
    dcs,
    dcs_escape,
  };
  struct Assembly {
    std::string title;
    std::string body;
    Clock::time_point first;
  };

  std::vector<Signal> feed_inner(ByteView bytes, bool nested, Clock::time_point now);
  std::optional<Signal> osc(Clock::time_point now);
  std::optional<Signal> kitty(std::string_view argument, Clock::time_point now);
  void emit(std::vector<Signal>& list, Signal signal);
  void passthrough(std::vector<Signal>& list, std::string text, Clock::time_point now);

  std::string buffer_;
  std::optional<Clock::time_point> command_start_;
  std::map<std::string, Assembly> pending_;
  std::uint64_t dropped_ = 0;
  State state_ = State::ground;
};

}  // namespace tarno::core::notifications::parser
