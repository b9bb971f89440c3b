// Agent enrollment of records into their grant, and the compare-and-swap of
// agent host edits.
#include "tarno/core/storage/enrollment.hpp"

#include <string>

#include "store_impl.hpp"
#include "tarno/core/permissions.hpp"

namespace tarno::core::storage {
namespace {

using protocol::Grant;
using protocol::HostProfile;
using protocol::RpcError;

constexpr std::string_view kGrants = "grants";
constexpr std::string_view kHosts = "hosts";

RpcError target_limit() { return RpcError("resource_limit", "The grant cannot hold another target."); }

// Inside the writer transaction: the grant as stored now must be the
// caller's and hold the capability; unless it already reaches the target,
// the record must be new and the target joins the grant.
std::expected<void, Error> enroll(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view target, const Grant& caller, std::string_view capability) {
  auto text = rows::get(db, kGrants, caller.id);
  if (!text) return failed(text);
  if (!*text) return std::unexpected(Error(enrollment_denied()));
  auto stored = json::read_text<Grant>(**text);
  if (!stored) return std::unexpected(Error(std::move(stored.error())));
  Grant& grant = *stored;
  if (grant.token_hash != caller.token_hash || !permissions::has_capability(grant, capability))
    return std::unexpected(Error(enrollment_denied()));
  if (permissions::allows_host(grant, target)) return {};

  auto taken = rows::exists(db, kind, id);
  if (!taken) return failed(taken);
  if (*taken) return std::unexpected(Error(enrollment_denied()));
  if (grant.hosts.size() >= kMaxGrantTargets) return std::unexpected(Error(target_limit()));
  // The stored record is written back, not the caller's agent view of it,
  // so that the grant keeps what that view leaves out.
  grant.hosts.emplace_back(target);
  return rows::update(db, kGrants, grant.id, json::write(grant));
}

}  // namespace

RpcError enrollment_denied() {
  return RpcError("permission_denied", "The Tarno enrollment grant cannot modify this resource.");
}

std::expected<void, Error> save_enrolled_text(Store& store, std::string_view kind, std::string_view id,
                                              std::string_view target, std::string_view record_json, const Grant& grant,
                                              std::string_view capability) {
  auto& impl = store.impl();
  auto db = impl.write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto enrolled = enroll(*db, kind, id, target, grant, capability); !enrolled) return enrolled;
    if (auto written = rows::put(*db, kind, id, record_json); !written) return written;
    return check_quota(*db, kind);
  });
  if (done) {
    impl.changed(kGrants);
    impl.changed(kind);
  }
  return done;
}

std::expected<void, Error> create_mcp_host(Store& store, const HostProfile& host, const std::optional<Grant>& grant) {
  if (!grant) return store.put(kHosts, host.id, host);
  return save_enrolled_target(store, kHosts, host.id, host.id, host, *grant, "profiles.manage");
}

std::expected<bool, Error> replace_mcp_host(Store& store, std::string_view id, std::string_view read_json,
                                            const HostProfile* replacement) {
  auto& impl = store.impl();
  auto db = impl.write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<bool, Error> {
    auto text = rows::get(*db, kHosts, id);
    if (!text) return failed(text);
    if (!*text) return false;
    // Compared as the writer gives it, so that a row stored in another
    // member order or spacing still counts as the host the caller read.
    auto stored = json::read_text<HostProfile>(**text);
    if (!stored) return std::unexpected(Error(std::move(stored.error())));
    if (json::write(*stored) != read_json) return false;
    auto written =
        replacement ? rows::update(*db, kHosts, id, json::write(*replacement)) : rows::remove(*db, kHosts, id);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  });
  if (done && *done) impl.changed(kHosts);
  return done;
}

}  // namespace tarno::core::storage
