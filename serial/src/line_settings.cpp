// The kernel's termios2 carries any line speed (BOTHER), which the termios
// of the C library cannot; the two struct termios definitions clash, so
// this file uses only the kernel's.
#include "tarno/serial/line_settings.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace tarno::serial {
namespace {

// Reads errno, so it must be called straight after the failed ioctl, before another call can
// change it.
std::string system_text() { return std::strerror(errno); }

tcflag_t size_flag(std::uint8_t bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// The inverse of size_flag. The size is a field of several bits, so it is masked out and compared
// as a whole.
std::uint8_t size_bits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

// Takes only modes and speeds; the control characters stay behind in the termios2.
TerminalFlags flags_of(const termios2& t) {
  return {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_ispeed, t.c_ospeed};
}

}  // namespace

TerminalFlags with_line_settings(TerminalFlags t, const LineSettings& settings) {
  // Raw mode, as cfmakeraw sets it.
  t.iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                    INPCK | IGNPAR);
  t.oflag &= ~static_cast<tcflag_t>(OPOST);
  t.lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Fields are cleared before they are set because OR alone would mix old and new: CS6 over a
  // leftover CS7 gives CS8.
  t.cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  // Turns the receiver on and ignores the modem status lines, so a missing carrier doesn't block
  // or end the connection.
  t.cflag |= CREAD | CLOCAL;

  t.cflag |= size_flag(settings.data_bits);
  switch (settings.parity) {
    case Parity::none:
      t.iflag |= IGNPAR;
      break;
    case Parity::odd:
      t.cflag |= PARENB | PARODD;
      // With INPCK set and IGNPAR and PARMRK cleared, a byte with a parity error is read as a zero
      // byte.
      t.iflag |= INPCK;
      break;
    case Parity::even:
      t.cflag |= PARENB;
      t.iflag |= INPCK;
      break;
  }
  if (settings.stop_bits == 2) t.cflag |= CSTOPB;
  switch (settings.flow_control) {
    case FlowControl::none:
      break;
    case FlowControl::software:
      t.iflag |= IXON | IXOFF;
      break;
    case FlowControl::hardware:
      t.cflag |= CRTSCTS;
      break;
  }
  // BOTHER makes the kernel take the rate from the speed members; the shifted copy does the same
  // for input.
  t.cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.ispeed = settings.baud_rate;
  t.ospeed = settings.baud_rate;
  return t;
}

LineSettings line_settings_of(const TerminalFlags& t) {
  LineSettings s;
  s.baud_rate = t.ospeed;
  s.data_bits = size_bits(t.cflag);
  // PARODD means something only together with PARENB, so alone it reads as no parity.
  if (t.cflag & PARENB)
    s.parity = (t.cflag & PARODD) ? Parity::odd : Parity::even;
  else
    s.parity = Parity::none;
  s.stop_bits = (t.cflag & CSTOPB) ? 2 : 1;
  // Hardware wins if both kinds are set, and software needs both directions: IXON alone reads as
  // none.
  if (t.cflag & CRTSCTS)
    s.flow_control = FlowControl::hardware;
  else if ((t.iflag & IXON) && (t.iflag & IXOFF))
    s.flow_control = FlowControl::software;
  else
    s.flow_control = FlowControl::none;
  return s;
}

std::expected<void, std::string> apply_line_settings(int fd, const LineSettings& settings) {
  // Starts from the device's present state and writes the same structure back, so what isn't set
  // here, such as the other control characters, is kept.
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(system_text());
  const TerminalFlags next = with_line_settings(flags_of(t), settings);
  t.c_iflag = next.iflag;
  t.c_oflag = next.oflag;
  t.c_cflag = next.cflag;
  t.c_lflag = next.lflag;
  t.c_ispeed = next.ispeed;
  t.c_ospeed = next.ospeed;
  // Reads return as soon as a byte is there; waiting is the runtime's job.
  t.c_cc[VMIN] = 1;
  // No read timer, so VMIN alone decides when a read can return.
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &t) != 0) return std::unexpected(system_text());
  return {};
}

std::expected<LineSettings, std::string> current_line_settings(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(system_text());
  return line_settings_of(flags_of(t));
}

}  // namespace tarno::serial
