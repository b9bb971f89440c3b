#pragma once
// libvterm 0.1.4 loops forever or writes out of bounds on a few streams a
// host can send: a sequence of more than 16 parameters, a repeat (REP) with
// nothing printed before it or of a wide character at the edge of the
// screen, a C1 code point as text, and a cursor restored to where a smaller
// screen no longer reaches. ScreenGuard follows the bytes the way
// libvterm's parser reads them and mends those before libvterm sees them.
#include <cstdint>
#include <string>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::terminal::detail {

class ScreenGuard {
 public:
  // The bytes to give libvterm for `bytes`: `bytes` itself, or a mended copy
  // in `out`. Parameters past the 16th are left out. A repeat becomes the character it repeats, written out (its
  // final byte turned into a device-attributes request with a parameter,
  // which libvterm takes and ignores, so that a sequence begun in an
  // earlier feed still ends); a cursor restore is followed by a request
  // that makes libvterm bring the cursor back inside the screen.
  ByteView mend(ByteView bytes, int cols, std::string& out);

  // Whether the mode that allows left and right margins is set, as far as
  // the stream said.
  bool margins_mode() const { return margins_mode_; }
  // Between sequences: what a resize writes cannot cut one short.
  bool in_ground() const { return state_ == State::ground && !escape_; }
  // libvterm was given an escape of ours: any sequence of the stream is over.
  void reset_to_ground();

 private:
  enum class State { ground, csi, string };

  // What comes after the byte at `at` of the input, when anything does.
  enum class After { nothing, repeat, clamp, drop };
  After byte(std::uint8_t b);
  After csi_final(std::uint8_t b);
  // False when the byte must not reach libvterm.
  bool text_byte(std::uint8_t b);

  State state_ = State::ground;
  bool escape_ = false;       // an ESC was read and what it starts is not yet known
  bool escape_hash_ = false;  // ... followed by an intermediate byte
  bool csi_leader_ = false;   // a private marker came first
  bool csi_intermediate_ = false;
  int csi_separators_ = 0;
  bool csi_dropping_ = false;  // parameters past the last one libvterm can hold
  std::string params_;         // digits and separators of the sequence, bounded
  bool margins_mode_ = false;
  // The last character printed, as its bytes, and the one being decoded.
  std::string last_;
  std::string pending_;
  std::size_t pending_want_ = 0;
  int repeat_count_ = 0;
  bool lead_c2_ = false;  // the decoder holds 0xC2 for a continuation
};

}  // namespace tarno::core::terminal::detail
