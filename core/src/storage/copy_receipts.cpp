// The rotation of copy-return receipts: the receipts go and the new epoch
// comes in one transaction, so that no start ever sees one without the
// other.
#include <nlohmann/json.hpp>

#include "rows.hpp"
#include "store_impl.hpp"

namespace tarno::core::storage {

std::expected<void, Error> Store::rotate_copy_receipts(std::string_view epoch) {
  const std::string data = nlohmann::json(std::string(epoch)).dump();
  auto db = impl_->write_db();
  return in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto r = rows::remove_kind(*db, "copy_receipts"); !r) return r;
    return rows::put(*db, "copy_epoch", "global", data);
  });
}

}  // namespace tarno::core::storage
