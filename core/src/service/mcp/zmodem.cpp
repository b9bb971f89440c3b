// mcp.zmodem.*: what an agent may see of the ZMODEM transfers its own SSH
// terminals run. Every answer passes the ZMODEM rights rule of the grant,
// which admits no grant (it needs files.read and files.write), so a list
// is always empty and any other action finds no transfer. What would lie
// behind the rule is not built: it stays unreachable while the rule holds.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/service/zmodem.hpp"

namespace tarno::core::service::mcp_transfers {

namespace asio = boost::asio;
using protocol::Grant;
using protocol::RpcError;

namespace {

constexpr std::size_t kPage = 10;

RpcError unavailable() { return RpcError("not_found", "The ZMODEM transfer is unavailable."); }

bool belongs(const transfers::Transfer& transfer, const Grant& grant, const std::string* session) {
  if (!transfer.session || !transfer.owner || *transfer.owner != grant.id) return false;
  return session == nullptr || *transfer.session == *session;
}

std::size_t offset_of(const json::Value& params) {
  if (!params.is_object()) return 0;
  const auto it = params.find("offset");
  if (it == params.end()) return 0;
  if (it->is_number_unsigned())
    return static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), SIZE_MAX));
  return 0;
}

}  // namespace

asio::awaitable<Answer> mcp_zmodem(Core& core, std::string action, json::Value params, const Grant& grant) {
  if (action == "list") {
    auto session = service::string(params, "session_id");
    if (!session) co_return std::unexpected(std::move(session.error()));
    const std::string session_id(*session);
    std::vector<json::Value> summaries;
    for (const auto& transfer : core.transfers->all())
      if (belongs(*transfer, grant, &session_id) && zmodem::zmodem_rights(grant))
        summaries.push_back(zmodem::zmodem_summary(transfer->info->snapshot()));
    std::sort(summaries.begin(), summaries.end(), [](const json::Value& a, const json::Value& b) {
      return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
    });
    const std::size_t start = std::min(offset_of(params), summaries.size());
    const std::size_t end = std::min(start + kPage, summaries.size());
    json::Value items = json::Value::array();
    for (std::size_t i = start; i < end; ++i) items.push_back(std::move(summaries[i]));
    co_return json::Value{
        {"items", std::move(items)},
        {"next_offset", start + kPage < summaries.size() ? json::Value(start + kPage) : json::Value()}};
  }
  auto id = service::string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto transfer = core.transfers->find(*id);
  if (!transfer || !belongs(*transfer, grant, nullptr)) co_return std::unexpected(unavailable());
  // Nothing passes the rule for any grant, and the actions behind it are
  // not built, so an admitted grant would find no transfer either.
  if (!zmodem::zmodem_rights(grant)) co_return std::unexpected(unavailable());
  co_return std::unexpected(unavailable());
}

}  // namespace tarno::core::service::mcp_transfers
