#pragma once
// The HTTP client of every cloud request: HTTP/1.1 over Boost.Beast, TLS
// under the kernel's client policy, connections kept alive per origin, one
// total deadline per request (connecting, sending and reading the whole
// answer), redirects handed back to the caller, and no proxy whatever the
// environment says. A failed connect or an expired deadline is
// `Error::network()`, the failures that mean "waiting for the network".
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/url.hpp"
#include "tarno/kernel/tls.hpp"

namespace tarno::core::cloud::http {

using Duration = std::chrono::steady_clock::duration;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged or shown
};

struct Request {
  std::string method = "GET";
  Url url;
  std::vector<Header> headers;
  std::string body;
  std::optional<Duration> timeout;  // in place of the client's own limit
  // A smaller bound on the answer's body; a declared length above it fails
  // before the body is read.
  std::optional<std::uint64_t> body_limit;
};

struct Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of the name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind { connect, timeout, tls, protocol, url, status };

struct Error {
  ErrorKind kind = ErrorKind::protocol;
  std::string message;
  unsigned status = 0;  // for ErrorKind::status
  bool network() const { return kind == ErrorKind::connect || kind == ErrorKind::timeout; }
};

// An error for an answer the caller refuses: 400 to 599.
Error status_error(unsigned status);

class Client;

struct Builder {
  Duration timeout{};
  std::vector<Header> default_headers;
  std::shared_ptr<const kernel::tls::ClientConfig> tls;
  std::expected<std::shared_ptr<Client>, Error> build() const;
};

// The settings every cloud client shares; fails when the TLS client
// configuration cannot be made.
std::expected<Builder, Error> cloud_http_builder(Duration timeout);

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(Builder builder);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any status is an answer; only transport failures are errors.
  boost::asio::awaitable<std::expected<Response, Error>> send(Request request);
  const std::vector<Header>& default_headers() const { return builder_.default_headers; }
  Duration timeout() const { return builder_.timeout; }

  struct Pool;

 private:
  Builder builder_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tarno::core::cloud::http
