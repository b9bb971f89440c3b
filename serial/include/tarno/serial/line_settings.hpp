#pragma once
// The line settings of an open terminal device, written and read back.
//
// A pseudo-terminal keeps the speed, the stop bits and the flow control it
// is given, but the kernel forces 8 bits without parity on it; only real
// ports keep those two.
#include <cstdint>
#include <expected>
#include <string>

#include "tarno/serial/device.hpp"

namespace tarno::serial {

// The mode words and speeds of a terminal (the kernel's termios2).
struct TerminalFlags {
  std::uint32_t iflag = 0;
  std::uint32_t oflag = 0;
  std::uint32_t cflag = 0;
  std::uint32_t lflag = 0;
  std::uint32_t ispeed = 0;
  std::uint32_t ospeed = 0;
};

// `current` in raw mode (no echo, no line editing, no translation) with the
// given speed (any rate), character size, parity, stop bits and flow
// control; the modem-line bits are kept.
TerminalFlags with_line_settings(TerminalFlags current, const LineSettings& settings);
// What the flags say (`path` left empty).
LineSettings line_settings_of(const TerminalFlags& flags);

// with_line_settings on the device, reads returning as soon as a byte is
// there. The system's text on failure.
std::expected<void, std::string> apply_line_settings(int fd, const LineSettings& settings);
// The settings the device has now.
std::expected<LineSettings, std::string> current_line_settings(int fd);

}  // namespace tarno::serial
