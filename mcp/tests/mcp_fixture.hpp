#pragma once
// A TarnoMcp whose core is a table: the scope it answers, what each method
// answers, and every call it was asked to make.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarno/mcp/server.hpp"

namespace tarno::mcp::testing {

using Json = nlohmann::json;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(task); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

struct FakeCore {
  Outcome scope = Json{{"all_permissions", true}, {"capabilities", Json::array()}};
  std::map<std::string, Outcome> answers;
  std::vector<std::pair<std::string, Json>> calls;

  Rpc rpc() {
    return [this](std::string method, json::Value params) -> boost::asio::awaitable<Outcome> {
      calls.emplace_back(method, params);
      if (method == "mcp.scope") co_return scope;
      auto it = answers.find(method);
      if (it == answers.end()) co_return std::unexpected(protocol::RpcError("method_not_found", method));
      co_return it->second;
    };
  }
};

// A grant's scope with these capabilities.
inline Json grant_scope(std::vector<std::string> capabilities) {
  return Json{{"agent_artifacts", false},
              {"agent_shared_files", true},
              {"all_permissions", false},
              {"capabilities", std::move(capabilities)},
              {"full_access", false}};
}

// The structured content of a tool result, or its one text when it has none.
inline Json structured(const Json& result) {
  if (result.contains("structuredContent")) return result["structuredContent"];
  return result["content"][0]["text"];
}

}  // namespace tarno::mcp::testing
