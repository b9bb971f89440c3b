/*
 * Turns sync failures into text in three forms: a sentence for people, a structured rendering for
 * logs, and the underlying cause if one is kept. The errors form two layers. SyncError is the
 * outer one and hands a wrapped protocol failure on to the same-named method of SyncProtocolError,
 * so wording for a protocol case is written just once. Both layers keep their case in a variant
 * and pick the text with a local visitor struct. Nothing here changes an error or does any I/O,
 * except that from_errno builds one from an errno value.
 */
#include "keldaron/sync/error.hpp"

#include <cerrno>
#include <cstring>

namespace keldaron::sync::error {

using std::to_string;

namespace {

// Takes the lowest three bits each round and puts their digit in front, so the digits end up in
// reading order: 4096 gives four zeros, then a 1, hence "0o10000". The loop tests at its end so
// that zero still yields one digit, "0o0".
std::string octal(std::uint32_t v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return "0o" + digits;
}

// Escapes just the double quote and the backslash, which keeps the closing quote unambiguous: a"b
// becomes "a\"b". Other bytes, line breaks included, pass through as they are.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// std::visit needs an overload for every alternative of the variant, and all must return the same
// type. A new kind of error therefore fails to compile until it is handled both here and in
// debug().
std::string SyncProtocolError::message() const {
  struct Visit {
    std::string operator()(const InvalidRemotePath&) const {
      return "remote path must be non-empty and contain no NUL bytes";
    }
    std::string operator()(const PathTooLong& e) const {
      return "remote path is too long: limit " + to_string(e.limit) + " bytes, got " + to_string(e.actual);
    }
    // The mode is shown in octal to match the range in the text. The same value is decimal in
    // debug(): 4096 reads "got 0o10000" here and "InvalidFileMode(4096)" there.
    std::string operator()(const InvalidFileMode& e) const {
      return "remote file mode must be between 0 and 0o7777, got " + octal(e.mode);
    }
    std::string operator()(const InvalidPayloadLimit&) const {
      return "ADB stream advertised a zero-byte payload limit";
    }
    // The explicit std::string is needed because the context is a label that operator+ does not
    // join to text directly; the other labels below are converted for the same reason.
    std::string operator()(const UnexpectedEof& e) const {
      return "Sync stream ended while reading " + std::string(e.context);
    }
    std::string operator()(const UnexpectedResponse& e) const {
      return "unexpected Sync response " + e.actual + "; expected " + std::string(e.expected);
    }
    std::string operator()(const FieldTooLarge& e) const {
      return "Sync " + std::string(e.field) + " is too large: limit " + to_string(e.limit) + " bytes, got " +
             to_string(e.actual);
    }
    std::string operator()(const TooManyDirectoryEntries& e) const {
      return "Sync directory contains more than " + to_string(e.limit) + " entries";
    }
    std::string operator()(const InvalidFileName&) const { return "remote file name is not valid UTF-8"; }
    std::string operator()(const Remote& e) const { return "device rejected Sync operation: " + e.message; }
    std::string operator()(const CompressionUnavailable& e) const {
      return "Sync v2 compression algorithm is not negotiated: " + std::string(e.feature);
    }
    std::string operator()(const CompressionFailed& e) const {
      return "Sync v2 " + std::string(e.operation) + " compression failed: " + e.reason;
    }
    std::string operator()(const RemoteCode& e) const {
      return "device rejected Sync v2 " + std::string(e.operation) + " with error code " + to_string(e.code);
    }
  };
  return std::visit(Visit{}, value);
}

// Renders the case name with its raw fields. Strings go through quoted(), so an empty or
// space-filled value can still be told from the text around it.
std::string SyncProtocolError::debug() const {
  struct Visit {
    std::string operator()(const InvalidRemotePath&) const { return "InvalidRemotePath"; }
    std::string operator()(const PathTooLong& e) const {
      return "PathTooLong { limit: " + to_string(e.limit) + ", actual: " + to_string(e.actual) + " }";
    }
    std::string operator()(const InvalidFileMode& e) const { return "InvalidFileMode(" + to_string(e.mode) + ")"; }
    std::string operator()(const InvalidPayloadLimit&) const { return "InvalidPayloadLimit"; }
    std::string operator()(const UnexpectedEof& e) const {
      return "UnexpectedEof { context: " + quoted(e.context) + " }";
    }
    std::string operator()(const UnexpectedResponse& e) const {
      return "UnexpectedResponse { expected: " + quoted(e.expected) + ", actual: " + quoted(e.actual) + " }";
    }
    std::string operator()(const FieldTooLarge& e) const {
      return "FieldTooLarge { field: " + quoted(e.field) + ", limit: " + to_string(e.limit) +
             ", actual: " + to_string(e.actual) + " }";
    }
    std::string operator()(const TooManyDirectoryEntries& e) const {
      return "TooManyDirectoryEntries { limit: " + to_string(e.limit) + " }";
    }
    // The position is nested in a Utf8Error because it describes the cause; source() puts the same
    // number into words.
    std::string operator()(const InvalidFileName& e) const {
      return "InvalidFileName(Utf8Error { valid_up_to: " + to_string(e.valid_up_to) + " })";
    }
    std::string operator()(const Remote& e) const { return "Remote(" + quoted(e.message) + ")"; }
    std::string operator()(const CompressionUnavailable& e) const {
      return "CompressionUnavailable(" + quoted(e.feature) + ")";
    }
    std::string operator()(const CompressionFailed& e) const {
      return "CompressionFailed { operation: " + quoted(e.operation) + ", reason: " + quoted(e.reason) + " }";
    }
    std::string operator()(const RemoteCode& e) const {
      return "RemoteCode { operation: " + quoted(e.operation) + ", code: " + to_string(e.code) + " }";
    }
  };
  return std::visit(Visit{}, value);
}

// Of the protocol cases, just a bad file name has a deeper cause. valid_up_to counts the good
// bytes before the fault, so it is also the zero-based index of the first bad one: after "abc" the
// text says byte 3.
std::optional<std::string> SyncProtocolError::source() const {
  if (auto e = get<InvalidFileName>()) return "invalid utf-8 sequence starting at byte " + to_string(e->valid_up_to);
  return std::nullopt;
}

// Takes the errno value as an argument, so a caller that must clean up first can save errno before
// other calls overwrite it. The generic category lets the code be compared with std::errc values.
LocalIoError LocalIoError::from_errno(int error) {
  return {std::error_code(error, std::generic_category()), std::strerror(error)};
}

// The Client, Stream and Protocol cases add no prefix, since the wrapped error's sentence stands
// by itself. An Io message is bare system text, so it gets a lead-in that says what failed.
std::string SyncError::message() const {
  struct Visit {
    std::string operator()(const Client& e) const { return e.error.message(); }
    std::string operator()(const Stream& e) const { return e.error.message(); }
    std::string operator()(const Protocol& e) const { return e.error.message(); }
    std::string operator()(const Io& e) const { return "local file operation failed: " + e.error.message; }
    std::string operator()(const DestinationExists& e) const {
      return "download destination already exists: " + e.path;
    }
    std::string operator()(const DownloadTooLarge& e) const {
      return "download exceeds the " + to_string(e.limit) + "-byte limit: attempted " + to_string(e.actual) + " bytes";
    }
    std::string operator()(const Canceled&) const { return "file transfer was canceled"; }
  };
  return std::visit(Visit{}, value);
}

// Nests the inner rendering, as in "Protocol(InvalidFileMode(4096))". Client and Stream give just
// the inner error's name; their details are in message().
std::string SyncError::debug() const {
  struct Visit {
    std::string operator()(const Client& e) const { return "Client(" + std::string(e.error.name()) + ")"; }
    std::string operator()(const Stream& e) const { return "Stream(" + std::string(e.error.name()) + ")"; }
    std::string operator()(const Protocol& e) const { return "Protocol(" + e.error.debug() + ")"; }
    std::string operator()(const Io& e) const { return "Io(" + quoted(e.error.message) + ")"; }
    std::string operator()(const DestinationExists& e) const { return "DestinationExists(" + quoted(e.path) + ")"; }
    std::string operator()(const DownloadTooLarge& e) const {
      return "DownloadTooLarge { limit: " + to_string(e.limit) + ", actual: " + to_string(e.actual) + " }";
    }
    std::string operator()(const Canceled&) const { return "Canceled"; }
  };
  return std::visit(Visit{}, value);
}

// At most one of these tests can match, as the variant holds a single case, so their order does
// not matter. An Io error gives its own system text as the cause, while Client and Protocol pass
// on whatever their inner error reports, which may be nothing.
std::optional<std::string> SyncError::source() const {
  if (auto e = get<Io>()) return e->error.message;
  if (auto e = get<Client>()) return e->error.source();
  if (auto e = get<Protocol>()) return e->error.source();
  return std::nullopt;
}

}  // namespace keldaron::sync::error
