// search.query over the saved hosts and the terminal recordings.
#include "tarno/core/service/search.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/search.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::service::search {
namespace {

using core::search::Hit;
using core::search::SearchQuery;
using protocol::RpcError;

constexpr std::size_t kMaxQueryBytes = 1024;
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 50;

std::expected<std::vector<Hit>, protocol::Error> recording_hits(Core& core, const SearchQuery& query,
                                                                std::uint64_t limit) {
  if (!core.operation_log) return std::vector<Hit>{};
  return core.operation_log->search(query, limit);
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, RpcError>> search_query(std::shared_ptr<Core> core,
                                                                          json::Value params) {
  const auto& text = dispatch::member(params, "query");
  if (!text.is_string() || text.get_ref<const std::string&>().size() > kMaxQueryBytes ||
      text.get_ref<const std::string&>().find('\0') != std::string::npos)
    co_return std::unexpected(RpcError("invalid_input", "Invalid search query."));
  auto query = SearchQuery::create(text.get_ref<const std::string&>());
  if (!query) co_return json::Value{{"hits", json::Value::array()}};
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(dispatch::unsigned_param(params, "limit").value_or(kDefaultLimit), 1, kMaxLimit);

  auto job =
      blocking::run([core, query = std::move(*query), limit]() -> std::expected<std::vector<Hit>, protocol::Error> {
        auto hosts = storage::search_hosts(core->store(), query, limit);
        if (!hosts) return hosts;
        auto recordings = recording_hits(*core, query, limit);
        if (!recordings) return recordings;
        hosts->insert(hosts->end(), std::make_move_iterator(recordings->begin()),
                      std::make_move_iterator(recordings->end()));
        return hosts;
      });
  auto hits = co_await std::move(job);
  if (!hits) co_return std::unexpected(failure(hits.error()));
  co_return json::Value{{"hits", json::to_value(*hits)}};
}

}  // namespace tarno::core::service::search

namespace tarno::core::service::dispatch {
namespace {

boost::asio::awaitable<Result> search_query(Call call) {
  auto searching = search::search_query(call.core->shared_from_this(), std::move(call.params));
  co_return co_await std::move(searching);
}

constexpr Method kMethods[] = {
    async_method<search_query>("search.query", Access::admin),
};

}  // namespace

std::span<const Method> search_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
