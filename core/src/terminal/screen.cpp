#include "tarno/core/terminal/screen.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "screen_guard.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::terminal {

namespace {

struct Pen {
  bool bold = false;
  int underline = 0;
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  int font = 0;
  VTermColor fg{};
  VTermColor bg{};
};

bool same_color(const VTermColor& a, const VTermColor& b, bool foreground) {
  const bool a_default = foreground ? VTERM_COLOR_IS_DEFAULT_FG(&a) : VTERM_COLOR_IS_DEFAULT_BG(&a);
  const bool b_default = foreground ? VTERM_COLOR_IS_DEFAULT_FG(&b) : VTERM_COLOR_IS_DEFAULT_BG(&b);
  if (a_default || b_default) return a_default == b_default;
  if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
  if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
  return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool same_pen(const Pen& a, const Pen& b) {
  return a.bold == b.bold && a.underline == b.underline && a.italic == b.italic && a.blink == b.blink &&
         a.reverse == b.reverse && a.strike == b.strike && a.font == b.font && same_color(a.fg, b.fg, true) &&
         same_color(a.bg, b.bg, false);
}

bool default_pen(const Pen& p) {
  return !p.bold && p.underline == 0 && !p.italic && !p.blink && !p.reverse && !p.strike && p.font == 0 &&
         VTERM_COLOR_IS_DEFAULT_FG(&p.fg) && VTERM_COLOR_IS_DEFAULT_BG(&p.bg);
}

void append_color(std::string& out, const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    out += foreground ? ";39" : ";49";
  } else if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int idx = c.indexed.idx;
    // Appended piece by piece: GCC 12's optimizer reports impossible bounds
    // in an inlined `";" + std::string&&`.
    if (idx < 8) {
      out += ';';
      out += std::to_string((foreground ? 30 : 40) + idx);
    } else if (idx < 16) {
      out += ';';
      out += std::to_string((foreground ? 90 : 100) + idx - 8);
    } else {
      out += foreground ? ";38;5;" : ";48;5;";
      out += std::to_string(idx);
    }
  } else {
    out += foreground ? ";38;2;" : ";48;2;";
    out += std::to_string(c.rgb.red);
    out += ';';
    out += std::to_string(c.rgb.green);
    out += ';';
    out += std::to_string(c.rgb.blue);
  }
}

// One SGR sequence that sets exactly this pen, starting from a reset.
std::string sgr(const Pen& p) {
  std::string out = "\x1b[0";
  if (p.bold) out += ";1";
  if (p.italic) out += ";3";
  if (p.underline == VTERM_UNDERLINE_SINGLE) out += ";4";
  if (p.underline == VTERM_UNDERLINE_DOUBLE) out += ";21";
  if (p.underline == VTERM_UNDERLINE_CURLY) out += ";4:3";
  if (p.blink) out += ";5";
  if (p.reverse) out += ";7";
  if (p.strike) out += ";9";
  if (p.font > 0) {
    out += ';';
    out += std::to_string(10 + p.font);
  }
  if (!VTERM_COLOR_IS_DEFAULT_FG(&p.fg)) append_color(out, p.fg, true);
  if (!VTERM_COLOR_IS_DEFAULT_BG(&p.bg)) append_color(out, p.bg, false);
  return out + "m";
}

Pen cell_pen(const VTermScreenCell& cell) {
  Pen p;
  p.bold = cell.attrs.bold;
  p.underline = cell.attrs.underline;
  p.italic = cell.attrs.italic;
  p.blink = cell.attrs.blink;
  p.reverse = cell.attrs.reverse;
  p.strike = cell.attrs.strike;
  p.font = cell.attrs.font;
  p.fg = cell.fg;
  p.bg = cell.bg;
  return p;
}

constexpr std::size_t kFeedPiece = 4096;
// libvterm writes past a one-column row when it is given a wide character.
constexpr int kMinColumns = 2;

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

// Follows the byte stream the way the VT parser reads it, far enough to find
// runs of plain lines (printable ASCII ended by CR LF) that the grid cannot
// keep, and to know that the scroll region is the whole screen. Anything it
// is not sure to read as libvterm does makes it give up for good, after
// which every byte goes to libvterm as it came.
class PlainLines {
 public:
  // A stretch to replace: [from, to) of the bytes just scanned.
  struct Skip {
    std::size_t from = 0;
    std::size_t to = 0;
  };

  // Scans `bytes`, which libvterm then gets in full or with the skips
  // returned cut out (each replaced by skip_sequence(rows)).
  void scan(ByteView bytes, int rows, int cols, std::vector<Skip>& skips) {
    skips.clear();
    if (!trusted_) return;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint8_t b = bytes[i];
      if (state_ == State::ground) {
        if (b >= 0x20 && b < 0x7f) {
          if (!in_run_ && clean_ && trusted_ && region_full(rows)) start_run(i, rows);
          clean_ = true;
          pending_ = 0;
          // The rest of a printable stretch changes nothing more.
          while (i + 1 < bytes.size() && bytes[i + 1] >= 0x20 && bytes[i + 1] < 0x7f) ++i;
          continue;
        }
        if (b == '\r' && in_run_ && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
          ++i;
          line_end(i + 1);
          continue;
        }
        end_run(rows, cols, skips);
        ground_byte(b);
        continue;
      }
      sequence_byte(b, rows);
    }
    end_run(rows, cols, skips);
  }

  // What stands for a skipped stretch: scroll all but one row away (with
  // the same erase as a line feed at the bottom) and home the cursor, so
  // that the kept lines that follow scroll the rest out as the skipped
  // ones would have.
  static std::string skip_sequence(int rows) {
    std::string out;
    if (rows > 1) out = "\x1b[" + std::to_string(rows - 1) + "S";
    out += "\x1b[H";
    return out;
  }

  // A resize sets the scroll region to the whole screen; bytes libvterm was
  // given then may have cut a sequence short.
  void resized(int rows, bool cut) {
    region_rows_ = rows;
    if (cut) untrust();
  }

 private:
  enum class State { ground, escape, escape_intermediate, csi, string, string_escape };

  bool region_full(int rows) const { return region_rows_ == 0 || region_rows_ == rows; }

  void start_run(std::size_t at, int rows) {
    in_run_ = true;
    run_start_ = at;
    lines_ = 0;
    last_shown_ = 0;
    previous_end_ = at;
    // The ends of the last lines are all that is looked at: those of the
    // last `rows` lines that show something, the one before them, and a few
    // empty lines after.
    ends_.resize(2 * static_cast<std::size_t>(rows) + 4);
  }

  void line_end(std::size_t end) {
    ends_[lines_ % ends_.size()] = end;
    ++lines_;
    // Line 1 starts wherever the cursor was.
    if (lines_ >= 2 && end - previous_end_ > 2) last_shown_ = lines_;
    previous_end_ = end;
  }

  // Where line k (from 1) ends.
  std::size_t end_of(std::size_t k) const { return ends_[(k - 1) % ends_.size()]; }

  // A run of lines can stand in for all but its last `rows` complete lines
  // when these fit their row and the last of them shows a character (the
  // position the next combining character would attach to), and enough
  // lines come before them to bring the cursor to the bottom row whatever
  // row it started on.
  void end_run(int rows, int cols, std::vector<Skip>& skips) {
    if (!in_run_) return;
    in_run_ = false;
    if (!trusted_ || rows < 1 || cols < 1) return;
    const auto r = static_cast<std::size_t>(rows);
    const std::size_t m = last_shown_;
    if (m < 2 * r + 2) return;
    // The ends needed are still held.
    if (lines_ - m + r + 2 > ends_.size()) return;
    for (std::size_t k = m - r + 1; k <= m; ++k)
      if (end_of(k) - end_of(k - 1) - 2 >= static_cast<std::size_t>(cols)) return;
    skips.push_back({run_start_, end_of(m - r)});
  }

  void ground_byte(std::uint8_t b) {
    if (b == 0x1b) {
      state_ = State::escape;
    } else if (b >= 0xc2 && b <= 0xf4) {
      clean_ = false;
      pending_ = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
    } else if (b >= 0x80 && b <= 0xbf && pending_ > 0) {
      clean_ = --pending_ == 0;
    } else if (b >= 0x80) {
      // A byte that no character starts with or continues here.
      clean_ = false;
      pending_ = 0;
      untrust();
    }
    // Other controls move the cursor or ring; they end a run and change
    // nothing tracked here.
  }

  void sequence_byte(std::uint8_t b, int rows) {
    switch (state_) {
      case State::escape:
        if (b == '[') {
          state_ = State::csi;
          params_.clear();
          intermediates_ = false;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          state_ = State::string;
          osc_ = b == ']';
        } else if (b == 'c') {
          // A full reset: the whole screen scrolls again.
          region_rows_ = 0;
          state_ = State::ground;
        } else if (b == '#') {
          untrust();  // line sizes
        } else if (b >= 0x20 && b <= 0x2f) {
          state_ = State::escape_intermediate;
        } else if (b >= 0x30 && b <= 0x7e) {
          state_ = State::ground;
        } else {
          untrust();
        }
        break;
      case State::escape_intermediate:
        if (b >= 0x30 && b <= 0x7e)
          state_ = State::ground;
        else if (!(b >= 0x20 && b <= 0x2f))
          untrust();
        break;
      case State::csi:
        if (b >= 0x30 && b <= 0x3f && !intermediates_) {
          if (params_.size() < kParamLimit)
            params_ += static_cast<char>(b);
          else
            params_overflow_ = true;
        } else if (b >= 0x20 && b <= 0x2f) {
          intermediates_ = true;
        } else if (b >= 0x40 && b <= 0x7e) {
          csi_final(static_cast<char>(b), rows);
          state_ = State::ground;
        } else {
          untrust();
        }
        break;
      case State::string:
        if (b == 0x1b)
          state_ = State::string_escape;
        else if (b == 0x07 && osc_)
          state_ = State::ground;
        else if (b < 0x20 || (b >= 0x80 && b <= 0x9f))
          untrust();
        break;
      case State::string_escape:
        if (b == '\\')
          state_ = State::ground;
        else
          untrust();
        break;
      case State::ground:
        break;
    }
  }

  void csi_final(char final, int rows) {
    const bool overflow = std::exchange(params_overflow_, false);
    if (final == 'r') {
      // The scroll region: known only when it is the whole screen.
      const bool whole = !intermediates_ && !overflow && (params_.empty() || params_ == "1;" + std::to_string(rows));
      region_rows_ = whole ? rows : kPartRegion;
    } else if (final == 's' && (!params_.empty() || intermediates_ || overflow)) {
      untrust();  // left and right margins
    } else if ((final == 'h' || final == 'l') && params_.starts_with('?')) {
      // The mode that allows left and right margins.
      if (overflow || params_.find("69") != std::string::npos) untrust();
    }
  }

  void untrust() {
    trusted_ = false;
    state_ = State::ground;
  }

  static constexpr std::size_t kParamLimit = 64;
  static constexpr int kPartRegion = -1;

  bool trusted_ = true;
  State state_ = State::ground;
  bool osc_ = false;
  std::string params_;
  bool params_overflow_ = false;
  bool intermediates_ = false;
  // 0: the region libvterm starts with; kPartRegion: one that may not be
  // the whole screen; otherwise the screen was this many rows high when the
  // region was last set to the whole of it.
  int region_rows_ = 0;
  // The decoder of libvterm is between characters.
  bool clean_ = true;
  int pending_ = 0;
  bool in_run_ = false;
  std::size_t run_start_ = 0;
  std::size_t lines_ = 0;       // complete lines in the run
  std::size_t last_shown_ = 0;  // the last of them after the first that is not empty
  std::size_t previous_end_ = 0;
  std::vector<std::size_t> ends_;
};

}  // namespace

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  bool alternate = false;
  bool cursor_visible = true;
  bool reverse_video = false;
  int mouse = VTERM_PROP_MOUSE_NONE;
  PlainLines plain;
  std::vector<PlainLines::Skip> skips;
  detail::ScreenGuard guard;
  std::string mended;

  void write(ByteView bytes) {
    if (!bytes.empty()) vterm_input_write(vt, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // `bytes` in writes that stay short and never end inside a character.
  void write_pieces(ByteView bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t stop = std::min(bytes.size(), at + kFeedPiece);
      for (int k = 0; k < 3 && stop < bytes.size() && stop > at + 1 && continuation(bytes[stop]); ++k) --stop;
      write(bytes.subspan(at, stop - at));
      at = stop;
    }
  }

  // Everything libvterm is given passes here, so that the scan sees the
  // whole stream.
  void feed(ByteView raw) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    const ByteView bytes = guard.mend(raw, cols, mended);
    plain.scan(bytes, rows, cols, skips);
    std::size_t at = 0;
    for (const auto& skip : skips) {
      write_pieces(bytes.subspan(at, skip.from - at));
      const std::string stand_in = PlainLines::skip_sequence(rows);
      write({reinterpret_cast<const std::uint8_t*>(stand_in.data()), stand_in.size()});
      at = skip.to;
    }
    write_pieces(bytes.subspan(at));
  }

  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN:
        self->alternate = value->boolean;
        break;
      case VTERM_PROP_CURSORVISIBLE:
        self->cursor_visible = value->boolean;
        break;
      case VTERM_PROP_REVERSE:
        self->reverse_video = value->boolean;
        break;
      case VTERM_PROP_MOUSE:
        self->mouse = value->number;
        break;
      default:
        break;
    }
    return 1;
  }

  // Replies a real terminal would send (device attributes, reports) have no
  // one to go to.
  static void discard_output(const char*, size_t, void*) {}

  VTermScreenCallbacks callbacks{};

  bool cell(int row, int col, VTermScreenCell& out) const {
    return vterm_screen_get_cell(screen, VTermPos{row, col}, &out) != 0;
  }
};

Screen::Screen(std::uint16_t rows, std::uint16_t cols) : impl_(std::make_unique<Impl>()) {
  impl_->vt = vterm_new(std::max<int>(rows, 1), std::max<int>(cols, kMinColumns));
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, &Impl::discard_output, nullptr);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  impl_->callbacks.settermprop = &Impl::settermprop;
  vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, impl_.get());
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
}

Screen::~Screen() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

void Screen::feed(ByteView bytes) {
  // Writes are kept short, because libvterm decodes a run of text into an
  // array on the stack as long as the run, and never end inside a
  // character: a character cut at the end of a feed is held by the guard
  // until its last byte comes. Plain lines that scroll off before the feed
  // ends are not drawn: scrolling the grid costs libvterm a copy of every
  // cell.
  impl_->feed(bytes);
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  const int height = std::max<int>(rows, 1), width = std::max<int>(cols, kMinColumns);
  vterm_set_size(impl_->vt, height, width);
  // libvterm keeps scroll margins and a saved cursor that the smaller
  // screen no longer holds, and writes out of bounds through them. As xterm
  // does, a resize sets the margins to the whole screen; the cursor stays
  // where it was (setting margins homes it). A control sequence the stream
  // left unfinished is cancelled first, so that this one is read as one.
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  const bool cut = impl_->guard.in_sequence();
  std::string reset = cut ? "\x18" : "";
  reset += "\x1b[r\x1b[?69h\x1b[s";
  if (!impl_->guard.margins_mode()) reset += "\x1b[?69l";
  reset += "\x1b[" + std::to_string(std::clamp(pos.row, 0, height - 1) + 1) + ";" +
           std::to_string(std::clamp(pos.col, 0, width - 1) + 1) + "H";
  impl_->write({reinterpret_cast<const std::uint8_t*>(reset.data()), reset.size()});
  impl_->guard.sequence_cancelled();
  impl_->plain.resized(height, cut);
}

ScreenSize Screen::size() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return {static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)};
}

bool Screen::alternate() const { return impl_->alternate; }
bool Screen::cursor_visible() const { return impl_->cursor_visible; }

ScreenPosition Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  return {static_cast<std::uint16_t>(pos.row), static_cast<std::uint16_t>(pos.col)};
}

std::string Screen::plain_text() const {
  const auto [rows, cols] = size();
  std::vector<std::string> lines;
  std::vector<char> buffer(static_cast<std::size_t>(cols) * 4 * VTERM_MAX_CHARS_PER_CELL + 4);
  for (int row = 0; row < rows; ++row) {
    const VTermRect rect{row, row + 1, 0, cols};
    const std::size_t n = vterm_screen_get_text(impl_->screen, buffer.data(), buffer.size(), rect);
    std::string line(buffer.data(), std::min(n, buffer.size()));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Bytes Screen::formatted() const {
  const auto [rows, cols] = size();
  std::string out;
  if (impl_->alternate) out += "\x1b[?1049h";
  out += "\x1b[0m\x1b[H\x1b[2J";
  Pen pen;  // what the target terminal has after the reset
  vterm_color_indexed(&pen.fg, 0);
  pen.fg.type |= VTERM_COLOR_DEFAULT_FG;
  vterm_color_indexed(&pen.bg, 0);
  pen.bg.type |= VTERM_COLOR_DEFAULT_BG;
  VTermScreenCell cell{};
  for (int row = 0; row < rows; ++row) {
    // Cells after the last one that shows anything are left to the erase.
    int last = -1;
    for (int col = 0; col < cols; ++col) {
      if (!impl_->cell(row, col, cell)) continue;
      const bool blank = cell.chars[0] == 0 || cell.chars[0] == kContinuation;
      if (!blank || !default_pen(cell_pen(cell))) last = col;
    }
    if (last < 0) continue;
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    for (int col = 0; col <= last;) {
      if (!impl_->cell(row, col, cell)) break;
      const Pen here = cell_pen(cell);
      if (!same_pen(here, pen)) {
        out += sgr(here);
        pen = here;
      }
      if (cell.chars[0] == 0 || cell.chars[0] == kContinuation) {
        out += ' ';
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) text::utf8::append(out, cell.chars[k]);
      }
      col += std::max<int>(cell.width, 1);
    }
  }

  // The pen the program left set, then cursor and modes.
  VTermState* state = vterm_obtain_state(impl_->vt);
  Pen current;
  VTermValue v{};
  vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
  current.bold = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v);
  current.underline = v.number;
  vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v);
  current.italic = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
  current.blink = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
  current.reverse = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v);
  current.strike = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v);
  current.font = v.number;
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
  current.fg = v.color;
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
  current.bg = v.color;
  out += sgr(current);

  const auto at = cursor();
  out += "\x1b[" + std::to_string(at.row + 1) + ";" + std::to_string(at.col + 1) + "H";
  if (!impl_->cursor_visible) out += "\x1b[?25l";
  if (impl_->reverse_video) out += "\x1b[?5h";
  switch (impl_->mouse) {
    case VTERM_PROP_MOUSE_CLICK:
      out += "\x1b[?1000h";
      break;
    case VTERM_PROP_MOUSE_DRAG:
      out += "\x1b[?1002h";
      break;
    case VTERM_PROP_MOUSE_MOVE:
      out += "\x1b[?1003h";
      break;
    default:
      break;
  }
  return {out.begin(), out.end()};
}

}  // namespace tarno::core::terminal
