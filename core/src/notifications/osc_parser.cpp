/*
 * Scans raw terminal output for bells and escape strings that carry notifications, and turns them
 * into Signal values. feed runs feed_inner, a state machine whose state_ and buffer_ survive
 * between calls, so a sequence may be split across feeds. A finished OSC string goes to osc, which
 * picks a handler by command number; a finished tmux DCS string goes to passthrough, which runs a
 * second parser over the unwrapped content. Results from both pass through emit, which bounds the
 * list and counts losses in dropped_. Unfinished kitty notifications and the start time of a shell
 * command also wait in the parser between calls.
 */
#include "tarno/core/notifications/osc_parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarno/text/utf8.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/json/parse.hpp"

namespace tarno::core::notifications::parser {

namespace utf8 = text::utf8;

namespace {

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::size_t kTitleLimit = 160;
constexpr std::size_t kSummaryLimit = 512;
constexpr std::size_t kAgentIdLimit = 128;
constexpr std::size_t kKittyIdLimit = 128;
constexpr std::size_t kKittyPendingLimit = 32;
constexpr auto kKittyLifetime = std::chrono::seconds(30);

Signal terminal_signal(std::string kind) {
  Signal s;
  s.source = "terminal";
  s.kind = std::move(kind);
  return s;
}

// Besides control characters this covers the Unicode direction embeddings, overrides and isolates,
// which could reorder the text around them on display.
bool removed_character(char32_t c) {
  return utf8::is_control(c) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Counts decoded characters, not bytes, so the result is in the same unit as the limit that clean
// takes.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::decode(text, i).length) ++n;
  return n;
}

// The text up to the first `sep`, and whether there was one.
std::pair<std::string_view, std::optional<std::string_view>> split_once(std::string_view text, char sep) {
  // Both parts are views into `text` and must not outlive it. A trailing separator gives an empty
  // second part, which differs from none: "D;" yields "" while "D" yields nullopt.
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

// An unsigned decimal number below 2^32, with an optional leading "+".
bool is_u32(std::string_view text) {
  // from_chars accepts no plus sign, so it is stripped first. The whole text must then be
  // consumed: "4" passes, but "4 files" stops at the space and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // The plus stays in place when a minus follows, so "+-5" fails instead of being read as -5.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Standard Base64 with padding; unused bits of the last symbol must be zero.
std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = text::base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string member_text(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool agent_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {"running",     "attention",   "turn_ended",     "turn_failed",
                                                "interrupted", "session_end", "input_required", "permission_required"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

std::optional<Signal> agent_event(std::string_view json_text) {
  auto parsed = json::parse(json_text, {.max_depth = 128, .duplicates = json::Duplicates::keep_last});
  if (!parsed) return std::nullopt;
  // JSON that is not an object is treated as an empty one, so its kind comes out empty and is
  // rejected below.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& object = parsed->is_object() ? *parsed : empty;
  Signal s;
  s.kind = member_text(object, "kind");
  if (!agent_kind(s.kind)) return std::nullopt;
  const std::string source = member_text(object, "source");
  // emit looks for the "_hook" ending when it chooses what to keep in a full list, so renaming
  // these sources would change their priority. An unlisted source still shows up as the title.
  s.source = source == "claude" ? "claude_hook" : source == "codex" ? "codex_hook" : "terminal";
  s.title = clean(source, kTitleLimit);
  s.summary = clean(member_text(object, "summary"), kSummaryLimit);
  s.run_id = clean(member_text(object, "run_id"), kAgentIdLimit);
  s.event_id = clean(member_text(object, "event_id"), kAgentIdLimit);
  s.request_id = clean(member_text(object, "request_id"), kAgentIdLimit);
  // These three kinds mean something without text; the others need a title or summary that is
  // non-empty after cleaning.
  if (s.title.empty() && s.summary.empty() && s.kind != "session_end" && s.kind != "interrupted" && s.kind != "running")
    return std::nullopt;
  return s;
}

// The identifier is echoed inside an escape sequence in the query reply, so characters such as
// ESC, ':' or ';' would break that reply. An empty identifier passes.
bool kitty_identifier(std::string_view id) {
  if (id.size() > kKittyIdLimit) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// The limit counts characters, so the result can be longer than `limit` in bytes. Each invalid
// sequence becomes one U+FFFD and counts towards the limit; removed characters do not.
std::string clean(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    const auto step = utf8::decode(text, i);
    if (step.code == utf8::kInvalid) {
      out += "\xEF\xBF\xBD";
      ++kept;
    } else if (!removed_character(step.code)) {
      out.append(text.substr(i, step.length));
      ++kept;
    }
    i += step.length;
  }
  return out;
}

std::vector<Signal> Parser::feed(ByteView bytes, Clock::time_point now) {
  auto list = feed_inner(bytes, false, now);
  if (dropped_ > 0) {
    // The report is appended directly, not through emit, so a full list can end up one entry
    // longer than kMaxSignalsPerFeed.
    auto overflow = terminal_signal("overflow");
    overflow.summary = std::to_string(dropped_);
    list.push_back(std::move(overflow));
    dropped_ = 0;
  }
  return list;
}

// Once the list is full, one signal is lost per call, and dropped_ counts it whichever one it is.
// A plain newcomer is discarded, while a hook signal overwrites the latest plain one, or the last
// entry if only hook signals are left. A replacement takes over the old slot, so the list is then
// not strictly in arrival order.
void Parser::emit(std::vector<Signal>& list, Signal signal) {
  if (list.size() < kMaxSignalsPerFeed) {
    list.push_back(std::move(signal));
    return;
  }
  ++dropped_;
  if (!signal.source.ends_with("_hook")) return;
  auto plain = std::find_if(list.rbegin(), list.rend(), [](const Signal& s) { return !s.source.ends_with("_hook"); });
  if (plain != list.rend())
    *plain = std::move(signal);
  else
    list.back() = std::move(signal);
}

std::vector<Signal> Parser::feed_inner(ByteView bytes, bool nested, Clock::time_point now) {
  std::vector<Signal> list;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::ground) {
      // Plain output: skip to the next byte that matters.
      p = std::find_if(p, end, [](std::uint8_t b) { return b == kBel || b == kEsc; });
      if (p == end) break;
      if (*p == kBel) {
        // A bell never displaces anything: with a full list it is only counted.
        if (list.size() < kMaxSignalsPerFeed)
          list.push_back(terminal_signal("bell"));
        else
          ++dropped_;
      } else {
        state_ = State::escape;
      }
      ++p;
      continue;
    }
    const std::uint8_t b = *p++;
    switch (state_) {
      case State::ground:
        break;
      case State::escape:
        // Every string state starts from here, so clearing now keeps text of an earlier sequence
        // out of the next one.
        buffer_.clear();
        switch (b) {
          case kEsc:
            state_ = State::escape;
            break;
          case 'P':
            state_ = State::dcs;
            break;
          // SOS, PM and APC strings carry nothing of use here, but they must be skipped up to
          // their terminator so that their content is not taken for plain output.
          case 'X':
          case '^':
          case '_':
            state_ = State::ignore;
            break;
          case ']':
            state_ = State::osc;
            break;
          case '[':
            state_ = State::csi;
            break;
          default:
            state_ = State::ground;
            break;
        }
        break;
      case State::csi:
        // Parameter and intermediate bytes lie below 0x40, so the first byte in this range ends
        // the sequence.
        if (b >= 0x40 && b <= 0x7E) state_ = State::ground;
        break;
      case State::osc:
        if (b == kBel) {
          state_ = State::ground;
          if (auto s = osc(now)) emit(list, std::move(*s));
        } else if (b == kEsc) {
          state_ = State::osc_escape;
        } else if (buffer_.size() >= kOscLimit) {
          // An oversized string is dropped whole, not cut. The discard state still waits for the
          // terminator, otherwise the rest would be scanned as output and its closing BEL reported
          // as a bell.
          buffer_.clear();
          state_ = State::osc_discard;
        } else {
          buffer_ += static_cast<char>(b);
        }
        break;
      case State::osc_escape:
        if (b == '\\') {
          state_ = State::ground;
          if (auto s = osc(now)) emit(list, std::move(*s));
        } else {
          buffer_.clear();
          state_ = State::osc_discard;
        }
        break;
      case State::osc_discard:
        // An OSC string may end with BEL as well as ESC backslash, which is why it has its own
        // discard state; the ignore state accepts only ESC backslash.
        if (b == kBel)
          state_ = State::ground;
        else if (b == kEsc)
          state_ = State::osc_discard_escape;
        break;
      case State::osc_discard_escape:
        state_ = b == '\\' ? State::ground : State::osc_discard;
        break;
      case State::ignore:
        if (b == kEsc) state_ = State::ignore_escape;
        break;
      case State::ignore_escape:
        state_ = b == '\\' ? State::ground : State::ignore;
        break;
      case State::dcs:
        if (b == kEsc) {
          state_ = State::dcs_escape;
        } else if (buffer_.size() >= kDcsLimit) {
          buffer_.clear();
          state_ = State::ignore;
        } else {
          buffer_ += static_cast<char>(b);
        }
        break;
      case State::dcs_escape:
        if (b == '\\') {
          std::string text = std::move(buffer_);
          buffer_.clear();
          state_ = State::ground;
          // `nested` stops a wrapped string inside a wrapped string from being unwrapped again, so
          // the recursion is one level deep.
          if (!nested && text.size() > 4 && text.starts_with("tmux;")) passthrough(list, std::move(text), now);
        } else if (buffer_.size() >= kDcsLimit - 2) {
          buffer_.clear();
          state_ = State::ignore;
        } else {
          // The ESC was held back until the next byte showed that it does not end the string. Two
          // bytes are added at once, hence the limit check with 2 to spare. A doubled ESC is
          // consumed as a pair here, so a backslash after it does not end the string.
          buffer_ += static_cast<char>(kEsc);
          buffer_ += static_cast<char>(b);
          state_ = State::dcs;
        }
        break;
    }
  }
  return list;
}

void Parser::passthrough(std::vector<Signal>& list, std::string text, Clock::time_point now) {
  std::string inner;
  inner.reserve(text.size());
  // Index 5 skips "tmux;". Inside the wrapper each ESC is doubled, so a pair is reduced to one:
  // ESC ESC ]9;hi becomes ESC ]9;hi.
  for (std::size_t i = 5; i < text.size(); ++i) {
    inner += text[i];
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\x1b') ++i;
  }
  // The inner text gets its own parser because this one is in the middle of its own loop. A
  // sequence left unfinished inside the wrapper is discarded with it, and its drop count is
  // carried over below.
  Parser fresh;
  auto signals = fresh.feed_inner({reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()}, true, now);
  for (auto& s : signals) emit(list, std::move(s));
  dropped_ += fresh.dropped_;
}

std::optional<Signal> Parser::osc(Clock::time_point now) {
  // The views made below, including those in kitty, point into this local string. Clearing the
  // moved-from buffer gives it a known empty state.
  const std::string text = std::move(buffer_);
  buffer_.clear();
  if (!utf8::valid(text)) return std::nullopt;
  const auto [command, rest] = split_once(text, ';');
  if (!rest) return std::nullopt;
  const std::string_view argument = *rest;

  if (command == "9") {
    // A leading numeric field marks a subcommand, not a message: "4;1;50" is ignored, while "4
    // files done" is shown.
    if (argument.empty() || is_u32(split_once(argument, ';').first)) return std::nullopt;
    auto s = terminal_signal("attention");
    s.summary = clean(argument, kSummaryLimit);
    if (s.summary.empty()) return std::nullopt;
    return s;
  }
  if (command == "99") return kitty(argument, now);
  if (command == "777") {
    const auto [verb, after] = split_once(argument, ';');
    if (verb != "notify" || !after) return std::nullopt;
    const auto [title, body] = split_once(*after, ';');
    if (!body) return std::nullopt;
    if (title == "Tarno" && body->size() > 8 && body->starts_with("tarno-v1:")) return agent_event(body->substr(9));
    auto s = terminal_signal("attention");
    s.title = clean(title, kTitleLimit);
    s.summary = clean(*body, kSummaryLimit);
    if (s.title.empty() && s.summary.empty()) return std::nullopt;
    return s;
  }
  if (command == "133" || command == "633") {
    const auto [mark, after] = split_once(argument, ';');
    if (mark == "C") {
      // A repeated C mark overwrites the start, so the time runs from the latest one.
      command_start_ = now;
      return std::nullopt;
    }
    if (mark != "D" || !command_start_) return std::nullopt;
    // The exchange uses up the start time, so a second D mark without a new C gives no signal.
    const auto start = *std::exchange(command_start_, std::nullopt);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    std::optional<std::int32_t> code;
    if (after) code = parse_i32(split_once(*after, ';').first);
    Signal s;
    s.source = "shell";
    s.kind = "command_ended";
    s.title = "shell";
    // The format is exit code, colon, whole seconds. "D;1" arriving 12.7 s after C gives "1:12",
    // and a missing or unreadable code gives "?:12".
    s.summary =
        (code ? std::to_string(*code) : std::string("?")) + ":" + std::to_string(std::max<long long>(elapsed, 0));
    return s;
  }
  return std::nullopt;
}

// Metadata is a list of key=value items split by ':', and the payload follows the first ';'. Items
// without '=' are skipped, and a repeated key keeps its last value. Title and body pieces with the
// same identifier are collected in pending_ until one arrives without d=0.
std::optional<Signal> Parser::kitty(std::string_view argument, Clock::time_point now) {
  const auto [metadata, payload_text] = split_once(argument, ';');
  if (!payload_text) return std::nullopt;
  std::map<std::string_view, std::string_view> keys;
  for (std::string_view items = metadata;;) {
    const auto [item, more] = split_once(items, ':');
    const auto [key, value] = split_once(item, '=');
    if (value) keys[key] = *value;
    if (!more) break;
    items = *more;
  }
  const auto get = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
  const std::string identifier(get("i").value_or(""));
  if (!kitty_identifier(identifier)) return std::nullopt;
  const std::string_view type = get("p").value_or("title");
  if (type == "?") {
    auto s = terminal_signal("query");
    s.reply = "\x1b]99;i=" + identifier + ":p=?;p=title,body,close,?:o=always\x1b\\";
    return s;
  }
  if (type == "close") {
    if (identifier.empty()) return std::nullopt;
    auto s = terminal_signal("close");
    s.identifier = identifier;
    return s;
  }
  if (type != "title" && type != "body") return std::nullopt;

  std::string payload(*payload_text);
  // Each piece is decoded by itself, so it must be complete Base64 and hold whole UTF-8
  // characters.
  if (get("e") == "1") {
    auto decoded = base64_decode(payload);
    if (!decoded || !utf8::valid(*decoded)) return std::nullopt;
    payload = std::move(*decoded);
  }

  // The age counts from the first piece and later pieces do not renew it. Expiring before the
  // lookup means a late piece starts a new notification instead of joining a stale one.
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.first >= kKittyLifetime; });
  auto it = pending_.find(identifier);
  if (it == pending_.end()) {
    if (pending_.size() >= kKittyPendingLimit) return std::nullopt;
    it = pending_.emplace(identifier, Assembly{{}, {}, now}).first;
  }
  std::string& text = type == "title" ? it->second.title : it->second.body;
  // Both fields may grow to kSummaryLimit characters; the title is cut to its shorter limit on
  // completion. Checking `have` first keeps the subtraction from wrapping.
  const std::size_t have = characters(text);
  if (have < kSummaryLimit) text += clean(payload, kSummaryLimit - have);

  if (get("d") == "0") return std::nullopt;
  // The text is moved out before the erase, which invalidates `it`.
  Assembly done = std::move(it->second);
  pending_.erase(it);
  auto s = terminal_signal("attention");
  s.title = clean(done.title, kTitleLimit);
  s.summary = std::move(done.body);
  s.identifier = identifier;
  if (s.title.empty() && s.summary.empty()) return std::nullopt;
  return s;
}

}  // namespace tarno::core::notifications::parser
