#pragma once
// The one error of the wire codec: invalid data, with a fixed English text.
// It never reaches a peer: the gateway answers or closes instead.
#include <string>
#include <string_view>

namespace tarno::wire {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error invalid(std::string_view text) { return Error{std::string(text)}; }

}  // namespace tarno::wire
