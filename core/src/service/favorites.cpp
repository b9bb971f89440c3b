// The favorites family (favorites.*): the user's saved terminal commands.
// Every call answers the whole list in its order.
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/favorites.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::favorites {
namespace {

using core::favorites::Favorite;
using protocol::RpcError;
using storage::FavoriteEdit;

std::expected<json::Value, RpcError> answer(std::expected<std::vector<Favorite>, protocol::Error> list) {
  if (!list) return std::unexpected(failure(list.error()));
  return core::favorites::list_value(*list);
}

std::expected<json::Value, RpcError> save(Core& core, Favorite favorite) {
  if (!core::favorites::valid_command(favorite.command))
    return std::unexpected(RpcError::localized("invalid_input", "favorites.invalid_command"));
  favorite.title = std::string(protocol::text::trim(favorite.title));
  return answer(storage::edit_favorites(core.store(), FavoriteEdit{FavoriteEdit::Op::save, std::move(favorite)}));
}

std::expected<json::Value, RpcError> remove(Core& core, const json::Value& params) {
  auto id = core::favorites::read_uuid(dispatch::member(params, "id"));
  if (!id) return std::unexpected(failure(protocol::Error(std::move(id.error()))));
  FavoriteEdit edit{FavoriteEdit::Op::remove, Favorite{std::move(*id), {}, {}}};
  return answer(storage::edit_favorites(core.store(), edit));
}

}  // namespace
}  // namespace tarno::core::service::favorites

namespace tarno::core::service::dispatch {
namespace {

using events::ResourceKind;

// The whole request is the favorite; a reading failure is reported as the
// store's own failures are.
using FavoriteParams = Reads<core::favorites::Favorite, kOperationFailed>;

Result favorites_list(const Call& call, const json::Value&) {
  return favorites::answer(storage::list_favorites(call.core->store()));
}
Result favorites_save(const Call& call, const FavoriteParams& params) {
  return favorites::save(*call.core, params.value);
}
Result unknown_favorite(const Call&, const json::Value&) {
  return std::unexpected(protocol::RpcError("method_not_found", "Unknown favorites operation"));
}

constexpr auto kConfiguration = ResourceKind::configuration;

constexpr Method kMethods[] = {
    sync_method<favorites_list>("favorites.list", Access::admin, Runs::database),
    sync_method<favorites_save>("favorites.save", Access::admin, Runs::database).publishes(kConfiguration, true),
    sync_method<of_core<favorites::remove>>("favorites.delete", Access::admin, Runs::database)
        .publishes(kConfiguration, true),
    prefix_method<unknown_favorite>("favorites.", Access::admin, Runs::database),
};

}  // namespace

std::span<const Method> favorites_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
