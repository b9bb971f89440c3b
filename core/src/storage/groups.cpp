// Group names, the order row, and the flat group changes of the store.
#include "tarno/core/storage/groups.hpp"

#include <nlohmann/json.hpp>

#include "groups_impl.hpp"
#include "store_impl.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::storage {
namespace groups {
namespace {

// The json_type test counts only text groups, so a record whose group is missing, null or a number
// yields no name, and the last condition drops the empty string that stands for no group.
constexpr std::string_view kMemberGroups =
    "SELECT DISTINCT json_extract(data,'$.group') FROM metadata WHERE kind IN (?1,?2) "
    "AND json_type(data,'$.group')='text' AND json_extract(data,'$.group')<>''";

// The prefix is compared together with its slash, so "prod" matches "prod" and "prod/eu", but
// "production" does not: its first five characters are "produ", not "prod/". substr is used
// instead of LIKE, which would treat % and _ in a group name as wildcards.
constexpr std::string_view kUsedBelow =
    "SELECT EXISTS(SELECT 1 FROM metadata WHERE kind IN (?1,?2) AND json_type(data,'$.group')='text' "
    "AND (json_extract(data,'$.group')=?3 OR substr(json_extract(data,'$.group'),1,length(?3)+1)=?3||'/'))";

// SELECT EXISTS gives one row holding 0 or 1, so the step is checked only for an error and not for
// the end of the rows.
std::expected<bool, Error> used_at_or_below(sqlite::Connection& db, Scope scope, std::string_view name) {
  auto stmt = db.cached(kUsedBelow);
  if (!stmt) return failed(stmt);
  const auto kinds = member_kinds(scope);
  if (auto b = stmt->bind_text(1, kinds[0]); !b) return failed(b);
  if (auto b = stmt->bind_text(2, kinds[1]); !b) return failed(b);
  if (auto b = stmt->bind_text(3, name); !b) return failed(b);
  auto row = stmt->step();
  if (!row) return failed(row);
  auto value = stmt->int64(0);
  if (!value) return failed(value);
  return *value != 0;
}

protocol::RpcError not_found() { return protocol::RpcError::localized("group_not_found", "core.groups.not_found"); }
protocol::RpcError taken() { return protocol::RpcError::localized("group_exists", "core.groups.exists"); }

}  // namespace

std::string_view record_kind(Scope scope) { return scope == Scope::terminal ? "groups" : "database_groups"; }

// The pair fills ?1 and ?2 of the IN lists in this file, so its order does not matter there, but
// each scope must give exactly two kinds.
std::array<std::string_view, 2> member_kinds(Scope scope) {
  if (scope == Scope::terminal) return {"hosts", "serial_profiles"};
  return {"redis_profiles", "database_profiles"};
}

// Hosts, and any kind not listed here, keep their bare id. The prefixes keep equal ids of
// different kinds apart: id "a1" gives "a1" for a host and "serial:a1" for a serial profile.
std::string member_key(std::string_view kind, std::string_view id) {
  std::string prefix;
  if (kind == "serial_profiles") prefix = "serial:";
  if (kind == "redis_profiles") prefix = "redis:";
  if (kind == "database_profiles") prefix = "database:";
  return prefix + std::string(id);
}

// Control characters are looked for before trimming, so one at either end refuses the name instead
// of being cut off. The limit of 256 is in bytes and applies to the trimmed text, so a name in a
// multi-byte script reaches it with fewer characters.
std::optional<std::string> normalize_name(std::string_view name) {
  if (!text::utf8::valid(name) || protocol::text::has_control_character(name)) return std::nullopt;
  const std::string_view trimmed = protocol::text::trim(name);
  if (trimmed.empty() || trimmed.size() > 256) return std::nullopt;
  return std::string(trimmed);
}

// The order row is stored under the same kind as the group records, so code that lists ids must
// filter it out or it would appear as a group.
bool group_record(std::string_view id) { return !id.empty() && id != kGroupOrderId; }

std::expected<std::set<std::string>, Error> member_groups(sqlite::Connection& db, Scope scope) {
  auto stmt = db.cached(kMemberGroups);
  if (!stmt) return failed(stmt);
  const auto kinds = member_kinds(scope);
  if (auto b = stmt->bind_text(1, kinds[0]); !b) return failed(b);
  if (auto b = stmt->bind_text(2, kinds[1]); !b) return failed(b);
  std::set<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    // A false step result marks the end of the rows; an error has already been returned above.
    if (!*row) return out;
    auto name = stmt->text(0);
    if (!name) return failed(name);
    out.emplace(*name);
  }
}

// A group can exist in two ways: through a member that names it, without any record, or through a
// record with no members. The set merges both, so a name found in both places appears once.
std::expected<std::set<std::string>, Error> names_on(sqlite::Connection& db, Scope scope) {
  auto names = member_groups(db, scope);
  if (!names) return names;
  auto ids = rows::ids_of(db, record_kind(scope));
  if (!ids) return failed(ids);
  for (auto& id : *ids)
    if (group_record(id)) names->emplace(std::move(id));
  return names;
}

std::expected<void, Error> split_legacy_groups(sqlite::Connection& db) {
  auto listed = rows::of_kind(db, record_kind(Scope::terminal));
  if (!listed) return failed(listed);
  // The loop below inserts and removes group records, so it walks this finished list and not a
  // live query.
  const Rows rows = std::move(*listed);
  for (const auto& [name, data] : rows) {
    if (name == kGroupOrderId) continue;
    auto database = used_at_or_below(db, Scope::database, name);
    if (!database) return failed(database);
    // A group that no database profile uses stays a terminal group, even when nothing uses it at
    // all.
    if (!*database) continue;
    // The database record starts without options, and one that already exists keeps its data.
    if (auto r = rows::insert_if_absent(db, record_kind(Scope::database), name, "{}"); !r) return r;
    auto terminal = used_at_or_below(db, Scope::terminal, name);
    if (!terminal) return failed(terminal);
    auto options = json::parse(data);
    if (!options) return std::unexpected(Error(options.error().message));
    // Only an empty object may be dropped, since removing anything else would lose stored options.
    // Take a record "prod" holding {}: with a database profile in "prod/db" and no host or serial
    // profile at or below "prod", it moves to the database groups; with a host in "prod/web" it
    // stays in both.
    if (*terminal || !options->is_object() || !options->empty()) continue;
    if (auto r = rows::remove(db, record_kind(Scope::terminal), name); !r) return r;
  }
  return {};
}

std::expected<std::string, Error> with_group(std::string_view record, std::string_view group) {
  // The record's own member order is kept, so the text stays the one its
  // writer would give.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(record, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(Error("a member record is not a JSON object"));
  // With ordered_json an existing group is overwritten in its place, and a missing one is added at
  // the end.
  value["group"] = std::string(group);
  // The replace handler writes invalid UTF-8 as the replacement character; the default handler
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The whole row is rewritten from the given text, so it must be the row's current data; an older
// copy would undo changes made since.
std::expected<void, Error> set_member_group(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                            std::string_view record, std::string_view group) {
  auto text = with_group(record, group);
  if (!text) return failed(text);
  return rows::update(db, kind, id, *text);
}

}  // namespace groups

// The names come out sorted by byte value, because they are copied from a std::set; the user's own
// order is kept separately, in group_order.
std::expected<std::vector<std::string>, Error> Store::group_names(groups::Scope scope) const {
  auto db = impl_->write_db();
  auto names = groups::names_on(*db, scope);
  if (!names) return std::unexpected(std::move(names.error()));
  return std::vector<std::string>(names->begin(), names->end());
}

std::expected<std::map<std::string, std::vector<std::string>>, Error> Store::group_order(groups::Scope scope) const {
  auto text = get_text(groups::record_kind(scope), kGroupOrderId);
  if (!text) return std::unexpected(std::move(text.error()));
  // A missing order row is normal and gives an empty map, while text that cannot be read is an
  // error.
  if (!*text) return std::map<std::string, std::vector<std::string>>{};
  auto order = json::read_text<std::map<std::string, std::vector<std::string>>>(**text);
  if (!order) return std::unexpected(Error(std::move(order.error())));
  return std::move(*order);
}

// One routine serves three changes: without an old name it creates a group, with both names it
// renames, and with an empty new name it deletes, leaving the members with an empty group. Only
// the exact name is touched, so renaming "prod" leaves "prod/eu" as it is. The names are used as
// given, without normalize_name.
std::expected<void, Error> Store::change_group(groups::Scope scope, std::optional<std::string_view> old_name,
                                               std::string_view new_name) {
  const std::string_view kind = groups::record_kind(scope);
  auto db = impl_->write_db();
  bool changed = false;
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    auto names = groups::names_on(*db, scope);
    if (!names) return storage::failed(names);
    if (old_name) {
      if (!names->contains(std::string(*old_name))) return std::unexpected(Error(groups::not_found()));
      // This must come before the check for a taken name, which would refuse the group's own name.
      // It succeeds without setting changed.
      if (*old_name == new_name) return {};
    }
    // The order row shares the id space of the group records.
    if (!new_name.empty() && (names->contains(std::string(new_name)) || new_name == kGroupOrderId))
      return std::unexpected(Error(groups::taken()));

    // This stays "{}" for a new group and for an old one that existed only through its members.
    std::string data = "{}";
    if (old_name) {
      struct Row {
        std::string kind, id, data;
      };
      // The rows are copied out first, because the updates below change the very column this query
      // filters on.
      std::vector<Row> members;
      {
        auto stmt = db->cached(
            "SELECT kind,id,data FROM metadata WHERE kind IN (?1,?2) AND json_type(data,'$.group')='text' "
            "AND json_extract(data,'$.group')=?3");
        if (!stmt) return storage::failed(stmt);
        const auto kinds = groups::member_kinds(scope);
        if (auto b = stmt->bind_text(1, kinds[0]); !b) return b;
        if (auto b = stmt->bind_text(2, kinds[1]); !b) return b;
        if (auto b = stmt->bind_text(3, *old_name); !b) return b;
        for (;;) {
          auto row = stmt->step();
          if (!row) return storage::failed(row);
          if (!*row) break;
          auto k = stmt->text(0);
          auto i = stmt->text(1);
          auto d = stmt->text(2);
          if (!k || !i || !d) return std::unexpected(!k ? k.error() : !i ? i.error() : d.error());
          members.push_back({std::string(*k), std::string(*i), std::string(*d)});
        }
      }
      for (const auto& m : members)
        if (auto r = groups::set_member_group(*db, m.kind, m.id, m.data, new_name); !r) return r;

      auto old_data = rows::get(*db, kind, *old_name);
      if (!old_data) return storage::failed(old_data);
      // A rename carries the old record's options over to the new name.
      if (*old_data) data = std::move(**old_data);
      if (auto r = rows::remove(*db, kind, *old_name); !r) return r;
    }
    if (!new_name.empty()) {
      if (auto r = rows::insert(*db, kind, new_name, data); !r) return r;
    }
    changed = true;
    return check_quota(*db, kind);
  });
  // The change is reported only after the transaction has succeeded, and not for a rename to the
  // same name.
  if (done && changed) impl_->changed(kind);
  return done;
}

}  // namespace tarno::core::storage
