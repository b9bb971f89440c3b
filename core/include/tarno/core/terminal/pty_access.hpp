#pragma once
// PtyAccess: who may type into a terminal that the desktop and agents share
// (SSH terminals). Installed by the registry; the session only holds it.
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/core/terminal/control.hpp"

namespace tarno::core::terminal {

struct PtyAccess {
  Actor actor;       // the owner: who opened the terminal
  Actor controller;  // who may type now
  // The agent holding control of a desktop-owned terminal.
  std::optional<std::string> controlling_grant;
  std::uint64_t generation = 0;  // raised at every change of controller

  friend bool operator==(const PtyAccess&, const PtyAccess&) = default;
};

}  // namespace tarno::core::terminal
