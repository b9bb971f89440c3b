// Payload decoding of every wire record in both codecs, and of the hello
// records. Whatever decodes must encode to a form that decodes to the same
// value; in the compact codec that form is never longer than the input and,
// at the same length, is the input itself (only non-minimal varints may
// differ); in JSON, writing what was read back is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarno/api/encoding.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/wire/codec.hpp"
#include "tarno/wire/hello.hpp"

namespace api = tarno::api;
namespace wire = tarno::wire;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void compact(tarno::ByteView input) {
  auto value = api::decode_compact<T>(input);
  if (!value) {
    check(value.error().kind != api::DecodeError::Kind::json);
    return;
  }
  const tarno::Bytes again = api::encode_compact(*value);
  check(again.size() <= input.size());
  if (again.size() == input.size()) check(std::equal(again.begin(), again.end(), input.begin()));
  check(api::decode_compact<T>(again) == value);
  auto through_wire = wire::decode<T>(wire::Codec::compact, input);
  check(through_wire && *through_wire == *value);
}

template <class T>
void json(tarno::ByteView input) {
  auto value = api::decode_json<T>(input);
  if (!value) {
    check(value.error().kind == api::DecodeError::Kind::json);
    return;
  }
  const tarno::Bytes text = api::encode_json(*value);
  auto back = api::decode_json<T>(text);
  check(back == value);
  check(api::encode_json(*back) == text);
}

template <class T>
void both(tarno::ByteView input, bool as_json) {
  if (as_json) {
    json<T>(input);
  } else {
    compact<T>(input);
  }
}

void hello(tarno::ByteView input) {
  auto value = wire::decode_client_hello(input);
  if (!value) return;
  const tarno::Bytes again = wire::encode_client_hello(*value);
  check(again.size() <= input.size());
  if (again.size() == input.size()) check(std::equal(again.begin(), again.end(), input.begin()));
  check(wire::decode_client_hello(again) == value);
}

void hello_reply(tarno::ByteView input) {
  auto value = wire::decode_hello_reply(input);
  if (!value) return;
  const tarno::Bytes again = wire::encode_hello_reply(*value);
  check(again.size() == 1 && again.size() <= input.size());
  check(wire::decode_hello_reply(again) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tarno::ByteView input(data + 1, size - 1);
  const bool as_json = data[0] & 1;
  switch ((data[0] >> 1) % 14) {
    case 0:
      both<api::CoreStatus>(input, as_json);
      break;
    case 1:
      both<api::CoreStatusInfo>(input, as_json);
      break;
    case 2:
      both<api::CoreShutdown>(input, as_json);
      break;
    case 3:
      both<api::ControlAck>(input, as_json);
      break;
    case 4:
      both<api::TerminalInput>(input, as_json);
      break;
    case 5:
      both<api::TerminalResize>(input, as_json);
      break;
    case 6:
      both<api::TerminalOutput>(input, as_json);
      break;
    case 7:
      both<api::TerminalOutputChunk>(input, as_json);
      break;
    case 8:
      both<api::ApiError>(input, as_json);
      break;
    case 9:
      both<api::Outcome<api::CoreStatusInfo>>(input, as_json);
      break;
    case 10:
      both<api::Outcome<api::ControlAck>>(input, as_json);
      break;
    case 11:
      both<api::Outcome<api::NoAnswer>>(input, as_json);
      break;
    case 12:
      hello(input);
      break;
    case 13:
      hello_reply(input);
      break;
  }
  return 0;
}
