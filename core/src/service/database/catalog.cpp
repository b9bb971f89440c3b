// database.catalog, browse, describe, complete and format: what the
// desktop's object tree and SQL editor know of a session's database. The
// full catalog is cached per session with its completion index; completion
// without it keeps a lighter catalog of its own, loaded once and filled in
// with the columns of the tables the text names.
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/catalog.hpp"
#include "tarno/core/database/editor.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/mutex.hpp"

namespace tarno::core::database {

// Keeps a full catalog together with the completion index built from it, so both are replaced in
// one step and a reader never meets an index that belongs to another catalog. It is shared as a
// pointer to const: whoever still holds the old pointer after a refresh goes on reading an
// unchanged snapshot.
struct CachedCatalog {
  protocol::database::DatabaseCatalog catalog;
  editor::CompletionIndex index;
};

// The two caches of one session are independent: `catalog_method` fills `cache`, `complete_method`
// fills `completion`, and a browse with `refresh` empties both. Browse takes `load_lock` before
// `completion_lock`; code that needs both must keep that order, or two requests could wait on each
// other for good.
struct CatalogCaches {
  // Held only to read or swap the reference.
  std::shared_mutex cache_lock;
  std::shared_ptr<const CachedCatalog> cache;
  // Serializes loads and invalidations of `cache`.
  kernel::Mutex load_lock;
  // Held across the lazy load and the describes of completion.
  kernel::Mutex completion_lock;
  // Empty until a completion finds no full catalog, and empty again after a browse with `refresh`.
  // Read and written only under `completion_lock`.
  std::optional<protocol::database::DatabaseCatalog> completion;

  // Copies the pointer under the shared lock; the caller then reads its copy with no lock held.
  std::shared_ptr<const CachedCatalog> cached() {
    std::shared_lock lock(cache_lock);
    return cache;
  }
  void replace(std::shared_ptr<const CachedCatalog> next) {
    std::unique_lock lock(cache_lock);
    cache = std::move(next);
  }
};

std::shared_ptr<CatalogCaches> make_catalog_caches() { return std::make_shared<CatalogCaches>(); }

}  // namespace tarno::core::database

namespace tarno::core::service::database {
namespace {

namespace asio = boost::asio;
namespace catalog = core::database::catalog;
namespace editor = core::database::editor;
using core::database::CachedCatalog;
using core::database::DatabaseEngine;
using dispatch::Call;
using json::Value;
using protocol::RpcError;
using Answer = std::expected<Value, RpcError>;

// Rows in one browse page. The query's literal LIMIT has to stay at this number plus one, since
// the extra row is what reveals a further page.
constexpr std::size_t kPage = 200;
// The most tables one completion asks the database to describe.
constexpr std::size_t kDescribed = 32;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(code, std::string(message)));
}

bool flag(const Value& params, std::string_view name) {
  const Value& v = dispatch::member(params, name);
  return v.is_boolean() && v.get<bool>();
}

// A missing member and one of another type both come back as none, so a numeric `schema` counts as
// not sent.
std::optional<std::string> text_member(const Value& params, std::string_view name) {
  const Value& v = dispatch::member(params, name);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// A JSON integer that is not negative; a fraction, a text or null is none.
std::optional<std::uint64_t> count_member(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Takes integers stored as signed: 7 passes as 7, while -1 falls through to none.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Answers from the cache or loads the catalog, holding `load_lock` throughout. Of two requests
// that arrive together on an empty cache, the second waits and then finds the first one's result
// instead of loading again.
asio::awaitable<Answer> catalog_method(Call call) {
  // Captures `call` by reference, which holds because this coroutine awaits the work to its end
  // before its own frame goes away.
  auto work = [&]() -> asio::awaitable<Answer> {
    auto session = db_session(*call.core, call.params);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto s = std::move(*session);
    const bool refresh = flag(call.params, "refresh");
    auto& caches = *s->catalogs;
    auto locking = caches.load_lock.lock();
    auto guard = co_await std::move(locking);
    // Looked up only once the lock is held, since another request may have filled the cache during
    // the wait. A refresh skips the lookup and loads in any case.
    if (!refresh)
      if (auto cached = caches.cached()) co_return protocol::database::to_json(cached->catalog);
    auto loading = catalog::load_catalog(s->route, s->cancel, true);
    auto loaded = co_await std::move(loading);
    // A failed load returns before `replace`, so the earlier catalog stays in use.
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto next = std::make_shared<CachedCatalog>();
    // The index has to be built first, as the next line moves the catalog out of `loaded`.
    next->index = editor::completion_catalog(*loaded);
    next->catalog = std::move(*loaded);
    caches.replace(next);
    co_return protocol::database::to_json(next->catalog);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

// Reads one page straight from the database: schema names when neither `schema` nor `kind` is
// given, otherwise the tables or views of one schema.
asio::awaitable<Answer> browse_method(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto session = db_session(*call.core, call.params);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto s = std::move(*session);
    // Waiting for both locks lets a running load or completion finish first, so its older result
    // is dropped here and not stored after the reset. Both locks are released at the end of this
    // block, before the page is read.
    if (flag(call.params, "refresh")) {
      auto& caches = *s->catalogs;
      auto locking = caches.load_lock.lock();
      auto load = co_await std::move(locking);
      caches.replace(nullptr);
      auto completing = caches.completion_lock.lock();
      auto completion = co_await std::move(completing);
      caches.completion.reset();
    }
    std::uint64_t offset = 0;
    // An absent offset means 0, but one that is present as null goes on to `count_member` and is
    // refused.
    if (const Value& o = dispatch::member(call.params, "offset"); !o.is_null() || call.params.contains("offset")) {
      auto read = count_member(o);
      if (!read) co_return fail("database_catalog_scope", "Invalid database object page.");
      offset = *read;
    }
    const auto schema = text_member(call.params, "schema");
    const auto kind = text_member(call.params, "kind");
    const auto after = text_member(call.params, "after_name");
    const auto engine = s->route.profile.engine;
    const auto& sql = catalog::CatalogSQL::for_engine(engine);
    std::string query;
    std::string after_condition;
    const bool schema_page = !schema && !kind;
    if (schema_page) {
      query = sql.schemas;
    } else {
      // `schema` and `kind` must come together. `kind` goes into the query text without escaping,
      // which works only because it is held to these two words here.
      if (!schema || !kind || (*kind != "table" && *kind != "view") || schema->find('\0') != std::string::npos)
        co_return fail("database_catalog_scope", "Invalid database object scope.");
      std::string name = std::string(sql.name_column);
      // The same name expression serves the `>` condition and the ORDER BY. Comparing by bytes in
      // both keeps them in one order; if they differed, pages could skip or repeat names.
      if (engine == DatabaseEngine::postgresql) name += "::text COLLATE \"C\"";
      if (engine == DatabaseEngine::mysql) name = "BINARY " + name;
      // Continues after the last name seen instead of counting rows: offset 200 with `after_name`
      // "orders" asks for names greater than 'orders'. An empty name, one over 1024 bytes or one
      // with a NUL is not an error; the page then falls back to OFFSET.
      if (offset != 0 && after && !after->empty() && after->size() <= 1024 && after->find('\0') == std::string::npos)
        after_condition = " AND " + name + " > " + (engine == DatabaseEngine::mysql ? "BINARY " : "") +
                          catalog::literal(engine, *after);
      query = "SELECT " + std::string(sql.schema_column) + ", " + std::string(sql.name_column) + ", " +
              std::string(sql.kind) + " FROM " + std::string(sql.from) + " WHERE " + std::string(sql.object_filter) +
              " AND " + catalog::equals(engine, sql.schema_column, *schema) + " AND (" + std::string(sql.kind) +
              ") = '" + *kind + "'" + after_condition + " ORDER BY " + name;
    }
    // One row past the page tells whether more follow.
    query += " LIMIT 201";
    // The name condition already leaves out the earlier rows, so an OFFSET beside it would skip a
    // second page.
    if (after_condition.empty() && offset != 0) query += " OFFSET " + std::to_string(offset);
    auto reading = catalog::metadata(s->route, std::move(query), s->cancel);
    auto rows = co_await std::move(reading);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // With no row kept, the next offset would equal this one and the caller would ask for the same
    // page again.
    if (rows->truncated && rows->rows.empty()) co_return std::unexpected(catalog::catalog_size_error());
    // 201 rows at offset 400 are cut to 200 and give next offset 600; a result truncated after 57
    // rows gives 457.
    const bool more = rows->truncated || rows->rows.size() > kPage;
    if (rows->rows.size() > kPage) rows->rows.resize(kPage);
    protocol::database::DatabaseBrowsePage page;
    if (more) {
      const std::uint64_t kept = rows->rows.size();
      // Stops at the largest value instead of wrapping round to a small offset.
      page.next_offset = offset > std::numeric_limits<std::uint64_t>::max() - kept
                             ? std::numeric_limits<std::uint64_t>::max()
                             : offset + kept;
    }
    if (schema_page) {
      // Rows without a name are left out of the page but were counted in `kept`, so the next
      // offset still matches the database's rows.
      for (const auto& row : rows->rows)
        if (!row.empty() && row[0]) page.schemas.push_back(*row[0]);
    } else {
      page.objects = catalog::group_objects(rows->rows);
    }
    co_return protocol::database::to_json(page);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

// Asks the database each time and neither reads nor fills the session's caches.
asio::awaitable<Answer> describe_method(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto session = db_session(*call.core, call.params);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto s = std::move(*session);
    auto schema = service::string(call.params, "schema");
    if (!schema) co_return std::unexpected(std::move(schema.error()));
    auto name = service::string(call.params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto describing = catalog::describe(s->route, std::string(*schema), std::string(*name), s->cancel);
    auto described = co_await std::move(describing);
    if (!described) co_return std::unexpected(std::move(described.error()));
    // The outer result carries a failed read; the empty optional inside it means the read worked
    // but found no such object.
    if (!*described) co_return fail("database_object_missing", "The database object is unavailable.");
    co_return protocol::database::to_json(**described);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

// Completes from the full catalog if one is cached, otherwise from the lighter one, and with an
// empty index if that cannot be had.
asio::awaitable<Answer> complete_method(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto session = db_session(*call.core, call.params);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto s = std::move(*session);
    const auto cursor = count_member(dispatch::member(call.params, "cursor"));
    if (!cursor) co_return fail("database_cursor", "Missing completion offset.");
    auto sql_member = service::string(call.params, "sql");
    if (!sql_member) co_return std::unexpected(std::move(sql_member.error()));
    std::string sql(*sql_member);
    const auto engine = s->route.profile.engine;
    // Holding this pointer keeps the snapshot alive through the completion, even if a refresh
    // replaces it meanwhile.
    auto cached = s->catalogs->cached();
    std::optional<protocol::database::DatabaseCatalog> copied;
    if (!cached) {
      auto referencing =
          blocking::run([engine, sql, cursor = *cursor] { return editor::completion_references(engine, sql, cursor); });
      auto refs = co_await std::move(referencing);
      if (!refs) co_return std::unexpected(failure(refs.error()));
      auto& caches = *s->catalogs;
      // Held until the copy below is made, so parallel completions neither load twice nor change
      // the objects during the copy.
      auto locking = caches.completion_lock.lock();
      auto guard = co_await std::move(locking);
      bool usable = true;
      if (!caches.completion) {
        // A failure here is no error for the caller: completion goes on with an empty index, and
        // the next request tries the load again.
        auto loading = core::database::catalog::load_catalog(s->route, s->cancel, false);
        auto loaded = co_await std::move(loading);
        if (loaded)
          caches.completion = std::move(*loaded);
        else
          usable = false;
      }
      if (usable) {
        std::vector<std::pair<std::string, std::string>> wanted;
        // Compares byte by byte without regard to case, so "Orders" in the text finds `orders`.
        // The cast is needed because `std::tolower` is undefined for negative char values.
        const auto same = [](std::string_view a, std::string_view b) {
          return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
                 });
        };
        for (const auto& object : caches.completion->objects) {
          if (wanted.size() == kDescribed) break;
          // Columns already present come from an earlier describe and are kept until the cache is
          // reset.
          if (!object.columns.empty()) continue;
          // A reference without a schema matches that name in every schema, and each match uses
          // one of the 32 places.
          for (const auto& [ref_schema, ref_name] : *refs)
            if (same(ref_name, object.name) && (!ref_schema || same(*ref_schema, object.schema))) {
              wanted.emplace_back(object.schema, object.name);
              break;
            }
        }
        auto describing = catalog::describe_for_completion(s->route, wanted, s->cancel);
        auto described = co_await std::move(describing);
        if (described) {
          for (auto& object : caches.completion->objects)
            for (auto& d : *described)
              if (d.schema == object.schema && d.name == object.name) object = d;
          // Copied while the lock is held, so the blocking pool can read it after the release. If
          // the describe failed, `copied` stays empty.
          copied = caches.completion;
        }
      }
    }
    // Owns all it uses by value, because it runs on the blocking pool, away from this frame's
    // locks.
    auto complete = [engine, sql = std::move(sql), cursor = *cursor, cached,
                     copied = std::move(copied)]() -> std::expected<Value, RpcError> {
      const editor::CompletionIndex index = cached   ? cached->index
                                            : copied ? editor::completion_catalog(*copied)
                                                     : editor::CompletionIndex{};
      auto done = editor::complete(engine, sql, cursor, index);
      if (!done) return std::unexpected(std::move(done.error()));
      return protocol::database::to_json(*done);
    };
    auto completing = blocking::run(std::move(complete));
    auto completed = co_await std::move(completing);
    // This failure is the pool's; one from `editor::complete` travels inside the result and is
    // answered as it stands.
    if (!completed) co_return std::unexpected(failure(completed.error()));
    co_return std::move(*completed);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

// Needs no session: the dialect comes from the request, and the layout runs on the blocking pool.
asio::awaitable<Answer> format_method(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto engine = json::read<DatabaseEngine>(dispatch::member(call.params, "engine"));
    if (!engine) co_return fail("database_profile", "Invalid SQL dialect.");
    auto sql = service::string(call.params, "sql");
    if (!sql) co_return std::unexpected(std::move(sql.error()));
    auto lay_out = [engine = *engine, sql = std::string(*sql)]() -> Answer {
      auto text = editor::format(engine, sql);
      if (!text) return std::unexpected(std::move(text.error()));
      return Value{{"text", std::move(*text)}};
    };
    auto formatting = blocking::run(std::move(lay_out));
    auto formatted = co_await std::move(formatting);
    if (!formatted) co_return std::unexpected(failure(formatted.error()));
    co_return std::move(*formatted);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

}  // namespace
}  // namespace tarno::core::service::database

namespace tarno::core::service::dispatch {
namespace {

using namespace database;

constexpr Method kMethods[] = {
    async_method<format_method>("database.format", Access::admin),
    async_method<catalog_method>("database.catalog", Access::admin),
    async_method<browse_method>("database.browse", Access::admin),
    async_method<describe_method>("database.describe", Access::admin),
    async_method<complete_method>("database.complete", Access::admin),
};

}  // namespace

std::span<const Method> database_catalog_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
