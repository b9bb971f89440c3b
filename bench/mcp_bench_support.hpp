#pragma once
// An agent's MCP calls for the benchmarks that start the real daemon: one
// JSON-RPC tools/call per fresh loopback HTTP connection to tarnod's MCP
// listener, with the grant's bearer token, as an MCP client without a
// kept-alive session makes them; and the listener's port once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"

namespace tarno::bench {

// The port tarnod's MCP listener answers on after mcp_enabled is set; 0
// when it does not listen within five seconds.
inline std::uint16_t mcp_port(const tarno::testing::Daemon& daemon) {
  for (int i = 0; i < 100; ++i) {
    auto status = daemon.call("mcp.http_status", nlohmann::json::object());
    if (status && status->contains("result") && (*status)["result"].value("state", "") == "listening") {
      const std::string url = (*status)["result"].value("url", "");
      return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

struct McpClient {
  std::uint16_t port = 0;
  std::string token;

  // One tools/call on a fresh connection; the tool result's structured
  // content, or null for an error of any kind.
  nlohmann::json tool(const std::string& name, const nlohmann::json& arguments) const {
    using nlohmann::json;
    const std::string body = json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", name}, {"arguments", arguments}}}}
                                 .dump();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request =
          "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
          "Authorization: Bearer " +
          token + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
          reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    // The JSON-RPC answer is the body, or the data line of an event stream.
    const auto start = reply.find("{\"");
    const auto end = reply.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end < start) return nullptr;
    const json answer = json::parse(reply.substr(start, end - start + 1), nullptr, false);
    if (!answer.is_object() || !answer.contains("result")) return nullptr;
    const json& result = answer["result"];
    if (result.value("isError", true)) return nullptr;
    return result.value("structuredContent", json());
  }
  nlohmann::json call(const std::string& action, const nlohmann::json& arguments) const {
    return tool("tarno_call", {{"action", action}, {"arguments", arguments}});
  }
};

}  // namespace tarno::bench
