#pragma once
// A program that serves TCP on a loopback port, started for one test and
// killed with the object: `python3 -m http.server` over a directory, or a
// small python3 script for a peer with a behaviour of its own.
//
//   auto web = ListeningProcess::http_server(dir);
//   if (!web) GTEST_SKIP() << web.error();
//   ... http://127.0.0.1:(*web)->port()/file
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarno::testing {

// free_loopback_port() is the one of loopback.hpp.
std::uint16_t free_loopback_port();
// Whether a TCP connect to 127.0.0.1:port succeeds now.
bool accepts_connections(std::uint16_t port);

class ListeningProcess {
 public:
  // Runs argv (PORT in any argument is replaced by the port) and waits up
  // to 10 s until the port accepts connections.
  static std::expected<std::unique_ptr<ListeningProcess>, std::string> start(std::vector<std::string> argv,
                                                                             const std::filesystem::path& cwd = {});
  // python3 -m http.server on 127.0.0.1, serving `dir`.
  static std::expected<std::unique_ptr<ListeningProcess>, std::string> http_server(const std::filesystem::path& dir);

  ~ListeningProcess();
  ListeningProcess(const ListeningProcess&) = delete;
  ListeningProcess& operator=(const ListeningProcess&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  ListeningProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarno::testing
