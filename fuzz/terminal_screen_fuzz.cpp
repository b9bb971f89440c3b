// Terminal output is whatever a host or a program writes, and the desktop
// resizes at any time: no stream or resize may crash or hang the screen
// model, and the cursor stays on the grid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarno/core/terminal/screen.hpp"
#include "tarno/platform/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarno::core::terminal::Screen;
  Screen screen(24, 80);
  // A 0xff byte followed by two more is a resize; other bytes are fed in
  // pieces cut at those bytes.
  std::size_t at = 0;
  while (at < size) {
    if (data[at] == 0xff && at + 2 < size) {
      screen.resize(static_cast<std::uint16_t>(data[at + 1] % 70), static_cast<std::uint16_t>(data[at + 2] % 160));
      at += 3;
      continue;
    }
    std::size_t end = at;
    while (end < size && data[end] != 0xff) ++end;
    if (end == at) end = at + 1;
    screen.feed(tarno::ByteView(data + at, end - at));
    at = end;
  }
  const auto cursor = screen.cursor();
  const auto grid = screen.size();
  if (cursor.row >= grid.rows || cursor.col >= grid.cols) std::abort();
  (void)screen.formatted();
  (void)screen.plain_text();
  return 0;
}
