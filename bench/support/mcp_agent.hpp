#pragma once
// What the benchmarks that play an agent share: MCP switched on in the
// daemon, a grant saved, the listener's port, and one tools/call of
// tarno_call over loopback HTTP on a fresh connection.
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

namespace tarno::bench {

struct McpAgent {
  std::uint16_t port = 0;
  std::string token;
  std::string error;  // set when the set-up failed

  using Call = std::function<nlohmann::json(std::string_view, const nlohmann::json&)>;

  McpAgent() = default;
  // Switches MCP on through `call` (a control request answering the whole
  // response), saves `grant` and waits for the listener.
  McpAgent(const Call& call, nlohmann::json grant) {
    using nlohmann::json;
    call("settings.update", {{"mcp_enabled", true}});
    grant["id"] = "";
    const json saved = call("grants.save", {{"grant", grant}});
    token = saved.contains("result") ? saved["result"].value("token", "") : "";
    for (int i = 0; i < 200 && port == 0; ++i) {
      const json status = call("mcp.http_status", json::object());
      const json& r = status.contains("result") ? status["result"] : status;
      if (r.value("state", "") == "listening") {
        const std::string url = r.value("url", "");
        port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (token.empty() || port == 0) error = "setting up MCP failed";
  }

  // The JSON-RPC answer of one MCP request, or null.
  nlohmann::json request(const nlohmann::json& body_value) const {
    const std::string body = body_value.dump();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                               "Authorization: Bearer " +
                               token + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n";
      const std::string whole = head + body;
      if (::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(whole.size())) {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
          reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    // The answer is the body, or the data line of an event stream.
    const auto start = reply.find("{\"");
    const auto end = reply.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end < start) return nullptr;
    nlohmann::json answer = nlohmann::json::parse(reply.substr(start, end - start + 1), nullptr, false);
    if (!answer.is_object() || !answer.contains("result")) return nullptr;
    return answer;
  }

  // One tools/call of `tool`; its structured content, or null on an error.
  nlohmann::json tool(std::string_view name, const nlohmann::json& arguments) const {
    using nlohmann::json;
    const json answer = request({{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", name}, {"arguments", arguments}}}});
    if (answer.is_null()) return nullptr;
    const json& result = answer["result"];
    if (result.value("isError", true)) return nullptr;
    return result.value("structuredContent", json());
  }

  nlohmann::json tarno_call(std::string_view action, const nlohmann::json& arguments) const {
    return tool("tarno_call", {{"action", action}, {"arguments", arguments}});
  }
};

}  // namespace tarno::bench
