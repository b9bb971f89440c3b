#pragma once
// Control: the messages a terminal's I/O task receives, in arrival order,
// through the session's control channel of 64 slots. Which of them a kind
// of terminal honours, and how, is up to its I/O task.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tarno/core/terminal/actor.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::core::terminal {

inline constexpr std::size_t kControlSlots = 64;

// Bytes to write to the terminal.
struct Input {
  Bytes bytes;
};

// Bytes to write, recorded as this actor's input; only SSH terminals act on
// it, the others discard it.
struct ActorInput {
  Bytes bytes;
  Actor actor;
};

// A ZMODEM transfer's bytes, written only while the session still allows
// that transfer to send.
struct TransferInput {
  std::string transfer_id;
  Bytes bytes;
};

// Answered once the I/O task reaches it, after every earlier message.
struct Barrier {
  kernel::Sender<std::monostate> reply;
};

struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Ends the terminal.
struct Close {};

using Control = std::variant<Input, ActorInput, TransferInput, Barrier, Resize, Close>;

}  // namespace tarno::core::terminal
