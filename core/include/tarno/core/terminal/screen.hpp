#pragma once
// Screen: the terminal screen model of a session, fed every displayed byte
// in order by a VT parser. It holds the visible grid only (no scrollback)
// and gives what snapshots read: the plain text, a formatted redraw (the
// bytes that paint the same grid, attributes, cursor and modes onto a fresh
// terminal), whether the alternate screen is active, and the grid size.
//
// Not thread-safe: a session keeps it under its screen lock.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::terminal {

struct ScreenSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenPosition {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  friend bool operator==(const ScreenPosition&, const ScreenPosition&) = default;
};

class Screen {
 public:
  Screen(std::uint16_t rows, std::uint16_t cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(ByteView bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);

  // The rows of the active grid as UTF-8, each without trailing blanks,
  // joined by "\n"; blank rows at the bottom are left out.
  std::string plain_text() const;
  Bytes formatted() const;
  bool alternate() const;
  ScreenSize size() const;
  // Zero-based cursor position on the active grid.
  ScreenPosition cursor() const;
  bool cursor_visible() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarno::core::terminal
