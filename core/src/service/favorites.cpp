// The favorites family (favorites.*).
#include "tarno/core/service/favorites.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "tarno/core/service/core.hpp"
#include "tarno/core/service/helpers.hpp"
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

std::expected<json::Value, RpcError> save(Core& core, const json::Value& params) {
  auto favorite = json::read<Favorite>(params);
  if (!favorite) return std::unexpected(failure(protocol::Error(std::move(favorite.error()))));
  if (!core::favorites::valid_command(favorite->command))
    return std::unexpected(RpcError::localized("invalid_input", "favorites.invalid_command"));
  favorite->title = std::string(protocol::text::trim(favorite->title));
  return answer(storage::edit_favorites(core.store(), FavoriteEdit{FavoriteEdit::Op::save, std::move(*favorite)}));
}

std::expected<json::Value, RpcError> remove(Core& core, const json::Value& params) {
  auto id = core::favorites::read_uuid(dispatch::member(params, "id"));
  if (!id) return std::unexpected(failure(protocol::Error(std::move(id.error()))));
  FavoriteEdit edit{FavoriteEdit::Op::remove, Favorite{std::move(*id), {}, {}}};
  return answer(storage::edit_favorites(core.store(), edit));
}

}  // namespace

std::expected<json::Value, RpcError> favorites(Core& core, std::string_view method, const json::Value& params) {
  if (method == "favorites.list") return answer(storage::list_favorites(core.store()));
  if (method == "favorites.save") return save(core, params);
  if (method == "favorites.delete") return remove(core, params);
  return std::unexpected(RpcError("method_not_found", "Unknown favorites operation"));
}

}  // namespace tarno::core::service::favorites

namespace tarno::core::service::dispatch {
namespace {

Result favorites_command(const Call& call) { return favorites::favorites(*call.core, call.method, call.params); }

constexpr Method kMethods[] = {
    prefix_method(sync_method("favorites.", Access::admin, Runs::database, favorites_command)),
};

}  // namespace

std::span<const Method> favorites_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
