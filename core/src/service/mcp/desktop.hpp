#pragma once
// The desktop actions of full-access agents (mcp.desktop.*): the handler of
// every word, the configuration half it hands the words it does not serve,
// the drafts, and the helpers the three share.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"

namespace tarno::core::service::mcp_desktop {

// One desktop action: `call.method` is "mcp.desktop." and the action word.
boost::asio::awaitable<dispatch::Result> action(dispatch::Call call);

// The configuration words (trust, identities, groups, import, proxies,
// parsers, favorites, notifications, settings).
boost::asio::awaitable<dispatch::Result> configuration(const dispatch::Call& call, std::string word);

// documents.list, .read, .put and .delete.
boost::asio::awaitable<dispatch::Result> draft(const dispatch::Call& call, std::string word);

// The elements of a JSON array, or none for any other value.
std::vector<json::Value> array(const json::Value& value);
// {"items": at most 10 elements from the parameter `offset`, "next_offset"}.
json::Value page(std::vector<json::Value> list, const json::Value& params);

// The desktop's own operation `method`, run as the desktop runs it (a
// blocking entry on its pool) with the agent as the caller.
boost::asio::awaitable<dispatch::Result> desktop(const dispatch::Call& call, std::string_view method,
                                                 json::Value params);

// A required string member; invalid_input "Missing field: {0}" otherwise.
std::expected<std::string, protocol::RpcError> required(const json::Value& params, std::string_view key);

// The checks that no grant passes (the local target, files.read and
// files.write): permissions::authorize, unless tests stand in.
std::expected<void, protocol::RpcError> authorize(const dispatch::Call& call, std::string_view target,
                                                  std::string_view capability);
// The grant whose roots bound the file-bound actions: the call's, or the
// tests' stand-in.
protocol::Grant scope_grant(const dispatch::Call& call);

// What tests put in place of the parts no caller reaches here: the cloud
// service's answers, and grant checks that pass with the given roots.
struct TestSeam {
  std::function<dispatch::Result(std::string_view method, const json::Value& params)> cloud;
  std::optional<std::vector<std::string>> roots;  // set: authorize passes, these are the roots
};
void set_test_seam(TestSeam seam);
const TestSeam& test_seam();

}  // namespace tarno::core::service::mcp_desktop
