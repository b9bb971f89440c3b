#pragma once
// The program's one byte type: Bytes owns a buffer, ByteView looks at one.
//
// Every area passes raw bytes (terminal output, wire payloads, decoded
// base64, socket buffers) as these two, so that a buffer moves from one
// area to the next without a copy or a cast.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>
#include "tarno/platform/bytes.hpp"

namespace tarno {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, such as JSON sent as a payload.
inline ByteView byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tarno
