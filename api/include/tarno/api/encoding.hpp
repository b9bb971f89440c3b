#pragma once
// The two payload encodings of every wire record: compact binary and JSON.
//
// Compact: fields in declared order with no names, tags or counts; unsigned
// integers and lengths as little-endian base-128 varints (at most 3 bytes
// for u16, 5 for u32, 10 for u64 and lengths, with only the bits that still
// fit allowed on the last byte; non-minimal forms are read); bool as one
// byte 0 or 1; text (valid UTF-8) and bytes as a length and the bytes;
// enumerations as the variant index and the variant's payload; the outcome
// envelope as 0 and the answer or 1 and the ApiError. Decoding must use the
// whole payload.
//
// JSON: compact text, records as objects in declared member order, bytes as
// arrays of integers, the envelope as {"Ok": answer} or {"Err": error}.
// Reading takes one JSON value, whitespace around it allowed, as an object
// (every member once, no unknown member) or as an array of the field values.
//
// Defined for CoreStatus, CoreStatusInfo, CoreShutdown, ControlAck,
// TerminalInput, TerminalResize, TerminalOutput, TerminalOutputChunk,
// ApiError and the outcomes of CoreStatusInfo, ControlAck and NoAnswer.
// Writing never fails.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/api/records.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::api {

struct DecodeError {
  enum class Kind {
    malformed,       // compact bytes that do not form the record
    trailing_bytes,  // a whole compact record with bytes after it
    json,            // the JSON reader's refusal
  };
  Kind kind = Kind::malformed;
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

inline constexpr std::string_view kMalformedCompact = "malformed compact payload";
inline constexpr std::string_view kTrailingCompact = "compact payload has bytes after the record";

template <class T>
std::expected<T, DecodeError> decode_compact(ByteView payload);
template <class T>
std::expected<T, DecodeError> decode_json(ByteView payload);

// Append the encoding to `out`.
template <class T>
void encode_compact(const T& value, Bytes& out);
template <class T>
void encode_json(const T& value, Bytes& out);

template <class T>
Bytes encode_compact(const T& value) {
  Bytes out;
  encode_compact(value, out);
  return out;
}
template <class T>
Bytes encode_json(const T& value) {
  Bytes out;
  encode_json(value, out);
  return out;
}

}  // namespace tarno::api
