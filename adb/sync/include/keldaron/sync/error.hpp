#pragma once
// The one error of the file-sync library, SyncError, and the errors of the
// sync protocol itself, SyncProtocolError. Both have fixed English texts;
// the wrappers of client, stream and protocol errors show the wrapped text
// with nothing added.
#include "keldaron/client/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace keldaron::sync::error {

struct SyncProtocolError {
  struct InvalidRemotePath {};
  struct PathTooLong {
    std::size_t limit = 0, actual = 0;
  };
  struct InvalidFileMode {
    std::uint32_t mode = 0;
  };
  struct InvalidPayloadLimit {};
  struct UnexpectedEof {
    std::string_view context;
  };
  struct UnexpectedResponse {
    std::string_view expected;
    std::string actual;
  };
  struct FieldTooLarge {
    std::string_view field;
    std::size_t limit = 0, actual = 0;
  };
  struct TooManyDirectoryEntries {
    std::size_t limit = 0;
  };
  struct InvalidFileName {
    // The decoding error: where the first invalid sequence starts.
    std::size_t valid_up_to = 0;
  };
  struct Remote {
    std::string message;
  };
  struct CompressionUnavailable {
    std::string_view feature;
  };
  struct CompressionFailed {
    std::string_view operation;
    std::string reason;
  };
  struct RemoteCode {
    std::string_view operation;
    std::uint32_t code = 0;
  };
  std::variant<InvalidRemotePath, PathTooLong, InvalidFileMode, InvalidPayloadLimit, UnexpectedEof, UnexpectedResponse,
               FieldTooLarge, TooManyDirectoryEntries, InvalidFileName, Remote, CompressionUnavailable,
               CompressionFailed, RemoteCode>
      value;

  std::string message() const;
  // The variant's name and fields, for diagnostics only.
  std::string debug() const;
  // The UTF-8 decoding error of InvalidFileName; none for the others.
  std::optional<std::string> source() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// A local operating-system I/O error: its code and its text (the system's,
// or one of the library's own for the conditions it detects itself).
struct LocalIoError {
  std::error_code code;
  std::string message;

  static LocalIoError from_errno(int error);
  static LocalIoError from_code(std::error_code code) { return {code, code.message()}; }
  static LocalIoError custom(std::errc kind, std::string text) { return {std::make_error_code(kind), std::move(text)}; }
};

struct SyncError {
  struct Client {
    client::AdbClientError error;
  };
  struct Stream {
    client::AdbStreamError error;
  };
  struct Protocol {
    SyncProtocolError error;
  };
  struct Io {
    LocalIoError error;
  };
  struct DestinationExists {
    std::string path;
  };
  struct DownloadTooLarge {
    std::uint64_t limit = 0, actual = 0;
  };
  struct Canceled {};
  std::variant<Client, Stream, Protocol, Io, DestinationExists, DownloadTooLarge, Canceled> value;

  SyncError(client::AdbClientError e) : value(Client{std::move(e)}) {}
  SyncError(client::AdbStreamError e) : value(Stream{std::move(e)}) {}
  SyncError(SyncProtocolError e) : value(Protocol{std::move(e)}) {}
  SyncError(LocalIoError e) : value(Io{std::move(e)}) {}
  SyncError(DestinationExists e) : value(std::move(e)) {}
  SyncError(DownloadTooLarge e) : value(e) {}
  SyncError(Canceled e) : value(e) {}

  static SyncError canceled() { return Canceled{}; }
  static SyncError io(LocalIoError e) { return SyncError(std::move(e)); }

  std::string message() const;
  std::string debug() const;
  // The error's cause: the I/O error of Io, what the client error gives as
  // its own, the decoding error of an invalid file name; none otherwise.
  std::optional<std::string> source() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // The protocol error inside, when it is one.
  const SyncProtocolError* protocol() const {
    auto p = std::get_if<Protocol>(&value);
    return p ? &p->error : nullptr;
  }
};

// Shorthands for raising protocol errors.
inline SyncError protocol_error(auto variant) { return SyncProtocolError{std::move(variant)}; }

}  // namespace keldaron::sync::error

namespace keldaron::sync {
using error::LocalIoError;
using error::SyncError;
using error::SyncProtocolError;
}  // namespace keldaron::sync
