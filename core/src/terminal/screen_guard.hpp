#pragma once
// libvterm 0.1.4 loops forever, reads or writes out of bounds on streams a
// host can send: a sequence of more than 16 parameters, a repeat (REP) with
// nothing printed before it or of a wide character at the edge of the
// screen, a C1 code point as text, a cursor restored to where a smaller
// screen no longer reaches, a string (OSC, DCS) whose terminator is split
// from its ESC by a control or by the end of a write (its length comes out
// as -1, and it copies past the end of the piece it was given), and
// text that starts while its UTF-8 decoder holds part of a character (it
// then writes one code point past its array on the stack). ScreenGuard
// follows the bytes the way libvterm's parser reads them and mends those
// before libvterm sees them: libvterm never gets a string, an escape before
// it knows all of it, text that is not whole, valid UTF-8, or a number past
// what its parser can multiply up (a signed overflow).
#include <cstdint>
#include <string>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::terminal::detail {

class ScreenGuard {
 public:
  // The bytes to give libvterm for `bytes`: `bytes` itself, or a mended copy
  // in `out`. Parameters past the 16th are left out, and numbers past 65535
  // given as 65535. A repeat becomes the character it repeats, written out
  // (its final byte turned into a device-attributes request with a
  // parameter, which libvterm takes and ignores, so that a sequence begun in
  // an earlier feed still ends); a cursor restore is followed by a request
  // that makes libvterm bring the cursor back inside the screen. Strings are
  // left out whole (the screen shows nothing of a title or a device string);
  // an escape is held until its final byte, and a character until its last
  // byte; a byte that makes no character, or a C1 code point, becomes U+FFFD.
  ByteView mend(ByteView bytes, int cols, std::string& out);

  // Whether the mode that allows left and right margins is set, as far as
  // the stream said.
  bool margins_mode() const { return margins_mode_; }
  // Whether libvterm is inside a control sequence, which what a resize
  // writes would cut short. Held escapes and strings never reached it.
  bool in_sequence() const { return state_ == State::csi; }
  // libvterm was given escapes of ours: its sequence is over.
  void sequence_cancelled();

 private:
  enum class State { ground, escape, csi, string, string_escape };

  struct Step {
    bool keep = true;    // the byte itself goes on
    bool clamp = false;  // a clamp request follows it
  };
  // Reads one byte; what goes before it is appended to `before_`.
  Step byte(std::uint8_t b);
  Step escape_byte(std::uint8_t b);
  Step csi_byte(std::uint8_t b);
  Step csi_final(std::uint8_t b);
  void end_number();
  Step text_byte(std::uint8_t b);
  // A character cut short or not valid: the replacement goes out instead.
  void replace();
  void end_partial();

  State state_ = State::ground;
  std::string held_;  // the ESC and intermediates of an escape not yet given
  int csi_leaders_ = 0;
  int csi_intermediates_ = 0;
  char csi_intermediate_ = 0;
  bool csi_args_ = false;  // a parameter byte came after the leaders
  int csi_separators_ = 0;
  bool csi_dropping_ = false;  // parameters past the last one libvterm can hold
  std::string params_;         // leader, digits and separators, bounded
  long number_ = 0;            // the parameter being read, bounded
  int number_digits_ = 0;
  bool margins_mode_ = false;
  // The last character printed, as its bytes, and the one being decoded.
  std::string last_;
  std::string partial_;
  std::size_t partial_want_ = 0;
  int repeat_count_ = 0;
  int cols_ = 1;
  std::string before_;
};

}  // namespace tarno::core::terminal::detail
