// Switching sync categories on or off for this Mac: one named category,
// the extended pair (databases and remote logs) or host fingerprints. A
// category the service cannot carry is never switched on; switching one
// off drops its pending mutations (Replica::set_category).
#include "commands.hpp"

#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service::commands {

namespace asio = boost::asio;
using cloud::Category;
using cloud::Replica;
using protocol::RpcError;

namespace {

std::unexpected<RpcError> failed(std::string message) {
  return std::unexpected(RpcError("sync_error", std::move(message)));
}

// Maps a category to the replica's support flag. A category without a flag of its own falls to the
// default and counts as carried, so a new one that needs server support must get its own case
// here.
bool carried(const Replica& replica, Category c) {
  switch (c) {
    case Category::host_fingerprints:
      return replica.known_hosts_supported;
    case Category::databases:
    case Category::remote_logs:
      return replica.extended_sync_supported;
    default:
      return true;
  }
}

}  // namespace

asio::awaitable<CloudResult> configure_category(Core& core, const std::string& method, const json::Value& params) {
  const auto flag = params.is_object() ? params.find("enabled") : params.end();
  // The object test stands first, so the iterator is compared and read for an object only. Past
  // this line params is known to be one, which the category lookup below relies on.
  if (!params.is_object() || flag == params.end() || !flag->is_boolean())
    co_return failed("Missing sync category preference");
  const bool enabled = flag->get<bool>();
  std::vector<Category> list;
  if (method == "sync.extended.configure") {
    list = {Category::databases, Category::remote_logs};
  } else if (method == "sync.known_hosts.configure") {
    list = {Category::host_fingerprints};
  } else {
    const auto named = params.find("category");
    if (named == params.end()) co_return failed("missing field `category`");
    auto category = json::read<Category>(*named);
    if (!category) co_return failed(std::move(category.error()));
    list = {*category};
  }
  auto configuring = blocking::database([&core, list, enabled]() -> std::expected<bool, std::string> {
    auto read = storage::cloud::read_replica(core.store());
    if (!read) return std::unexpected(read.error().message());
    if (!*read) return std::unexpected(std::string("Sync has not been enabled"));
    Replica& replica = **read;
    // The whole list is tested before the first change, so the pair goes on together or not at
    // all. Switching off skips the test and works even where support has gone.
    if (enabled)
      for (Category c : list)
        if (!carried(replica, c))
          return std::unexpected(std::string("This sync category requires Vantel or a server update"));
    // Read before set_category changes the answer. It picks the other write below when
    // fingerprints go from on to off; if they were already off it stays false.
    const bool pins_shared_before = !enabled &&
                                    std::find(list.begin(), list.end(), Category::host_fingerprints) != list.end() &&
                                    replica.category_enabled(Category::host_fingerprints);
    bool changed = false;
    // The call is the left operand so that it runs for each category. With the operands swapped, a
    // change to databases would leave remote_logs untouched.
    for (Category c : list) changed = replica.set_category(c, enabled) || changed;
    if (!changed) return false;
    auto saved =
        pins_shared_before ? core.store().write_paused_fingerprints(replica) : core.store().write_replica(replica);
    if (!saved) return std::unexpected(saved.error().message());
    return true;
  });
  auto configured = co_await std::move(configuring);
  if (!configured) co_return failed(configured.error().message());
  if (*configured) wake_cloud(core);
  co_return json::Value(true);
}

}  // namespace tarno::core::service::commands
