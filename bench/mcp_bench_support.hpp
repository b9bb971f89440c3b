#pragma once
// An agent's MCP calls for the benchmarks that start the real daemon: one
// JSON-RPC tools/call per fresh loopback HTTP connection to tarnod's MCP
// listener, with the grant's bearer token, as an MCP client without a
// kept-alive session makes them; the listener's port once it listens; and
// an agent set up whole (MCP on, a grant saved, its client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"

namespace tarno::bench {

// A control request answering the whole response.
using ControlCall = std::function<nlohmann::json(std::string_view, const nlohmann::json&)>;

// The port tarnod's MCP listener answers on after mcp_enabled is set; 0
// when it does not listen within ten seconds.
inline std::uint16_t mcp_port(const ControlCall& call) {
  for (int i = 0; i < 200; ++i) {
    const nlohmann::json status = call("mcp.http_status", nlohmann::json::object());
    const nlohmann::json& r = status.contains("result") ? status["result"] : status;
    if (r.value("state", "") == "listening") {
      const std::string url = r.value("url", "");
      return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
inline std::uint16_t mcp_port(const tarno::testing::Daemon& daemon) {
  return mcp_port([&](std::string_view method, const nlohmann::json& params) -> nlohmann::json {
    auto got = daemon.call(method, params);
    return got ? *got : nlohmann::json();
  });
}

struct McpClient {
  std::uint16_t port = 0;
  std::string token;

  // One tools/call on a fresh connection; the tool result's structured
  // content, or null for an error of any kind.
  nlohmann::json tool(std::string_view name, const nlohmann::json& arguments) const {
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
        char buffer[65536];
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
  nlohmann::json call(std::string_view action, const nlohmann::json& arguments) const {
    return tool("tarno_call", {{"action", action}, {"arguments", arguments}});
  }
};

// MCP switched on through `call`, `grant` saved, and the client of its
// token; `error` says when the set-up failed.
struct McpAgent {
  McpClient client;
  std::string error;

  McpAgent() = default;
  McpAgent(const ControlCall& call, nlohmann::json grant) {
    call("settings.update", {{"mcp_enabled", true}});
    grant["id"] = "";
    const nlohmann::json saved = call("grants.save", {{"grant", grant}});
    client.token = saved.contains("result") ? saved["result"].value("token", "") : "";
    client.port = mcp_port(call);
    if (client.token.empty() || client.port == 0) error = "setting up MCP failed";
  }

  nlohmann::json tool(std::string_view name, const nlohmann::json& arguments) const {
    return client.tool(name, arguments);
  }
  nlohmann::json tarno_call(std::string_view action, const nlohmann::json& arguments) const {
    return client.call(action, arguments);
  }
};

}  // namespace tarno::bench
