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

constexpr std::string_view kSelect = "SELECT data FROM metadata WHERE kind=?1 AND id=?2";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM metadata WHERE kind=?1 AND id=?2)";
constexpr std::string_view kUpdate = "UPDATE metadata SET data=?1 WHERE kind=?2 AND id=?3";
constexpr std::string_view kUpsert =
    "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data";
constexpr std::string_view kDelete = "DELETE FROM metadata WHERE kind=?1 AND id=?2";

RpcError target_limit() { return RpcError("resource_limit", "The grant cannot hold another target."); }

std::expected<void, Error> bind_all(sqlite::Statement& stmt, std::initializer_list<std::string_view> texts) {
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt.bind_text(index++, text); !bound) return bound;
  }
  return {};
}

// The row's text, or nullopt when there is none.
std::expected<std::optional<std::string>, Error> select_text(sqlite::Connection& db, std::string_view kind,
                                                             std::string_view id) {
  auto stmt = db.cached(kSelect);
  if (!stmt) return failed(stmt);
  if (auto bound = bind_all(*stmt, {kind, id}); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return failed(row);
  if (!*row) return std::nullopt;
  auto text = stmt->text(0);
  if (!text) return failed(text);
  return std::string(*text);
}

std::expected<bool, Error> exists(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  auto stmt = db.cached(kExists);
  if (!stmt) return failed(stmt);
  if (auto bound = bind_all(*stmt, {kind, id}); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return failed(row);
  auto value = stmt->int64(0);
  if (!value) return failed(value);
  return *value != 0;
}

std::expected<void, Error> run(sqlite::Connection& db, std::string_view sql,
                               std::initializer_list<std::string_view> texts) {
  auto stmt = db.cached(sql);
  if (!stmt) return failed(stmt);
  if (auto bound = bind_all(*stmt, texts); !bound) return bound;
  return stmt->run();
}

// Inside the writer transaction: the grant as stored now must be the
// caller's and hold the capability; unless it already reaches the target,
// the record must be new and the target joins the grant.
std::expected<void, Error> enroll(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view target, const Grant& caller, std::string_view capability) {
  auto text = select_text(db, kGrants, caller.id);
  if (!text) return failed(text);
  if (!*text) return std::unexpected(Error(enrollment_denied()));
  auto stored = json::read_text<Grant>(**text);
  if (!stored) return std::unexpected(Error(std::move(stored.error())));
  Grant& grant = *stored;
  if (grant.token_hash != caller.token_hash || !permissions::has_capability(grant, capability))
    return std::unexpected(Error(enrollment_denied()));
  if (permissions::allows_host(grant, target)) return {};

  auto taken = exists(db, kind, id);
  if (!taken) return failed(taken);
  if (*taken) return std::unexpected(Error(enrollment_denied()));
  if (grant.hosts.size() >= kMaxGrantTargets) return std::unexpected(Error(target_limit()));
  // The stored record is written back, not the caller's agent view of it,
  // so that the grant keeps what that view leaves out.
  grant.hosts.emplace_back(target);
  return run(db, kUpdate, {json::write(grant), kGrants, grant.id});
}

}  // namespace

RpcError enrollment_denied() {
  return RpcError("permission_denied", "The Tarno enrollment grant cannot modify this resource.");
}

std::expected<void, Error> save_enrolled_text(Store& store, std::string_view kind, std::string_view id,
                                              std::string_view target, std::string_view record_json,
                                              const Grant& grant, std::string_view capability) {
  auto& impl = store.impl();
  auto db = impl.write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto enrolled = enroll(*db, kind, id, target, grant, capability); !enrolled) return enrolled;
    if (auto written = run(*db, kUpsert, {kind, id, record_json}); !written) return written;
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
    auto text = select_text(*db, kHosts, id);
    if (!text) return failed(text);
    if (!*text) return false;
    // Compared as the writer gives it, so that a row stored in another
    // member order or spacing still counts as the host the caller read.
    auto stored = json::read_text<HostProfile>(**text);
    if (!stored) return std::unexpected(Error(std::move(stored.error())));
    if (json::write(*stored) != read_json) return false;
    auto written = replacement ? run(*db, kUpdate, {json::write(*replacement), kHosts, id})
                               : run(*db, kDelete, {kHosts, id});
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  });
  if (done && *done) impl.changed(kHosts);
  return done;
}

}  // namespace tarno::core::storage
