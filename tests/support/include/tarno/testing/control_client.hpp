#pragma once
// A synchronous client of tarnod.sock for tests: JSON request lines, raw
// bytes (partial lines, several lines at once), half-close, reply lines and
// stream.attach frames, each read with a deadline.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarno::testing {

struct ControlError {
  enum class Kind {
    timeout,   // nothing complete arrived in time
    closed,    // the peer closed (or reset) the connection
    bad_data,  // bytes that are not what was expected
    io,        // any other socket failure
  };
  Kind kind = Kind::io;
  std::string message;
};

struct StreamFrame {
  std::uint8_t kind = 0;
  std::uint64_t cursor = 0;
  std::string payload;
};

class ControlClient {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kDefaultTimeout{5000};

  static std::expected<ControlClient, ControlError> connect(const std::filesystem::path& socket);
  // Takes ownership of a connected stream socket.
  static ControlClient adopt(int fd);

  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ~ControlClient();

  int fd() const { return fd_; }

  std::expected<void, ControlError> send_raw(std::string_view bytes);
  // The request's compact JSON and a line feed.
  std::expected<void, ControlError> send(const nlohmann::json& request);
  // A request object {"id", "method", "params"?, "token"?} as one line.
  std::expected<void, ControlError> send_request(const nlohmann::json& id, std::string_view method,
                                                 const nlohmann::json& params = nullptr,
                                                 const std::string* token = nullptr);
  // Ends the writing side; the daemon sees the end of its input.
  void shutdown_write();

  // The next line, without its line feed.
  std::expected<std::string, ControlError> read_line(Millis timeout = kDefaultTimeout);
  // The next line as JSON.
  std::expected<nlohmann::json, ControlError> read_response(Millis timeout = kDefaultTimeout);
  // send_request with the token, then read_response.
  std::expected<nlohmann::json, ControlError> call(std::string_view method, const nlohmann::json& params,
                                                   const std::string& token, Millis timeout = kDefaultTimeout);

  std::expected<StreamFrame, ControlError> read_frame(Millis timeout = kDefaultTimeout);

  // Reads and drops bytes until the peer closes; false when it has not
  // closed within the time.
  bool wait_closed(Millis timeout = kDefaultTimeout);
  // Whether nothing arrives (and the connection stays open) for `quiet`.
  bool silent_for(Millis quiet);

  void close();

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  // Reads more into the buffer; false with the error set.
  std::expected<void, ControlError> fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tarno::testing
