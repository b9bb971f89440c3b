#include "tarno/core/terminal/screen.hpp"

#include <algorithm>
#include <string>

extern "C" {
#include <vterm.h>
}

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

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the character a lead byte starts; 1 for anything else.
std::size_t utf8_length(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

}  // namespace

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  bool alternate = false;
  bool cursor_visible = true;
  bool reverse_video = false;
  int mouse = VTERM_PROP_MOUSE_NONE;
  // The start of a character that the last write ended inside.
  std::string carry;

  void write(ByteView bytes) {
    if (!bytes.empty()) vterm_input_write(vt, reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
  impl_->vt = vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1));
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
  // libvterm loses a character split between two writes when other text
  // comes before it in the first one, so a write never ends inside a
  // character: an incomplete one is carried to the next feed, and finished
  // there as a write of its own (which libvterm takes). Writes are also kept
  // short, because libvterm decodes a run of text into an array on the stack
  // as long as the run.
  std::size_t at = 0;
  if (!impl_->carry.empty()) {
    const std::size_t want = utf8_length(static_cast<unsigned char>(impl_->carry[0]));
    while (impl_->carry.size() < want && at < bytes.size() && continuation(bytes[at]))
      impl_->carry += static_cast<char>(bytes[at++]);
    if (impl_->carry.size() < want && at == bytes.size()) return;
    impl_->write({reinterpret_cast<const std::uint8_t*>(impl_->carry.data()), impl_->carry.size()});
    impl_->carry.clear();
  }
  std::size_t end = bytes.size();
  // An incomplete character at the end waits for the rest.
  for (std::size_t back = 1; back <= 3 && back <= end - at; ++back) {
    const auto b = bytes[end - back];
    if (continuation(b)) continue;
    if (const std::size_t want = utf8_length(b); want > back) {
      impl_->carry.assign(reinterpret_cast<const char*>(bytes.data() + end - back), back);
      end -= back;
    }
    break;
  }
  while (at < end) {
    std::size_t stop = std::min(end, at + kFeedPiece);
    for (int k = 0; k < 3 && stop < end && stop > at + 1 && continuation(bytes[stop]); ++k) --stop;
    impl_->write(bytes.subspan(at, stop - at));
    at = stop;
  }
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  vterm_set_size(impl_->vt, std::max<int>(rows, 1), std::max<int>(cols, 1));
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
