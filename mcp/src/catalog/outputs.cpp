// The output records and the table of the actions whose results they
// describe. Results may carry more members than a record lists, so the
// records admit unknown members and their schemas do not close.
#include "outputs.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/database.hpp"

namespace tarno::mcp::catalog::outputs {

namespace {

using json::field;
using json::record;
using json::tag;
using json::usize;

struct Accepted {
  bool value = false;
  friend constexpr auto json_record(tag<Accepted>) {
    return record<Accepted>("Accepted", field("value", &Accepted::value)).ignore_unknown();
  }
};

struct Id {
  std::string id;
  friend constexpr auto json_record(tag<Id>) { return record<Id>("Id", field("id", &Id::id)).ignore_unknown(); }
};

struct Text {
  std::string text;
  friend constexpr auto json_record(tag<Text>) {
    return record<Text>("Text", field("text", &Text::text)).ignore_unknown();
  }
};

struct StateChange {
  std::string id, state;
  friend constexpr auto json_record(tag<StateChange>) {
    return record<StateChange>("StateChange", field("id", &StateChange::id), field("state", &StateChange::state))
        .ignore_unknown();
  }
};

struct ProxyDeleted {
  bool deleted = false;
  friend constexpr auto json_record(tag<ProxyDeleted>) {
    return record<ProxyDeleted>("ProxyDeleted", field("deleted", &ProxyDeleted::deleted)).ignore_unknown();
  }
};

struct ExportedFile {
  std::string path;
  std::uint64_t bytes = 0;
  friend constexpr auto json_record(tag<ExportedFile>) {
    return record<ExportedFile>("ExportedFile", field("path", &ExportedFile::path),
                                field("bytes", &ExportedFile::bytes).as<usize>())
        .ignore_unknown();
  }
};

struct Console {
  std::string id, target, state;
  std::uint16_t cols = 0, rows = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> output_bytes;
  friend constexpr auto json_record(tag<Console>) {
    using C = Console;
    return record<C>("Console", field("id", &C::id), field("target", &C::target), field("state", &C::state),
                     field("cols", &C::cols), field("rows", &C::rows), field("exit_code", &C::exit_code),
                     field("output_bytes", &C::output_bytes))
        .ignore_unknown();
  }
};

struct ConsoleChange {
  std::string id;
  bool accepted = false;
  friend constexpr auto json_record(tag<ConsoleChange>) {
    return record<ConsoleChange>("ConsoleChange", field("id", &ConsoleChange::id),
                                 field("accepted", &ConsoleChange::accepted))
        .ignore_unknown();
  }
};

struct OutputPage {
  std::uint64_t cursor = 0, total_bytes = 0;
  bool gap = false, has_more = false;
  std::uint64_t bytes = 0;
  std::optional<std::string> id, state, text, data;
  friend constexpr auto json_record(tag<OutputPage>) {
    using O = OutputPage;
    return record<O>("OutputPage", field("cursor", &O::cursor), field("total_bytes", &O::total_bytes),
                     field("gap", &O::gap), field("has_more", &O::has_more), field("bytes", &O::bytes).as<usize>(),
                     field("id", &O::id), field("state", &O::state), field("text", &O::text), field("data", &O::data))
        .ignore_unknown();
  }
};

struct FileRead {
  std::string path, revision, encoding;
  std::uint64_t utf8_bytes = 0;
  std::optional<std::string> text;
  std::optional<std::uint64_t> next_offset;
  friend constexpr auto json_record(tag<FileRead>) {
    using F = FileRead;
    return record<F>("FileRead", field("path", &F::path), field("revision", &F::revision),
                     field("encoding", &F::encoding), field("utf8_bytes", &F::utf8_bytes).as<usize>(),
                     field("text", &F::text), field("next_offset", &F::next_offset).as<std::optional<usize>>())
        .ignore_unknown();
  }
};

struct BytePage {
  std::uint64_t offset = 0, total_bytes = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t bytes = 0;
  std::optional<std::string> text, data;
  friend constexpr auto json_record(tag<BytePage>) {
    using B = BytePage;
    return record<B>("BytePage", field("offset", &B::offset), field("total_bytes", &B::total_bytes),
                     field("next_offset", &B::next_offset), field("bytes", &B::bytes).as<usize>(),
                     field("text", &B::text), field("data", &B::data))
        .ignore_unknown();
  }
};

struct ResourceItem {
  std::string kind, id, uri, name, state;
  std::optional<std::string> target, group, address;
  std::vector<std::string> actions;
  friend constexpr auto json_record(tag<ResourceItem>) {
    using R = ResourceItem;
    return record<R>("ResourceItem", field("kind", &R::kind), field("id", &R::id), field("uri", &R::uri),
                     field("name", &R::name), field("state", &R::state), field("target", &R::target),
                     field("group", &R::group), field("address", &R::address), field("actions", &R::actions))
        .ignore_unknown();
  }
};

struct InventoryPage {
  std::vector<ResourceItem> items;
  std::optional<std::string> next_cursor;
  friend constexpr auto json_record(tag<InventoryPage>) {
    return record<InventoryPage>("InventoryPage", field("items", &InventoryPage::items),
                                 field("next_cursor", &InventoryPage::next_cursor))
        .ignore_unknown();
  }
};

struct RemoteSession {
  std::string key, name, backend;
  bool attached = false;
  std::optional<std::string> activity;
  std::optional<bool> input_ready;
  friend constexpr auto json_record(tag<RemoteSession>) {
    using R = RemoteSession;
    return record<R>(
               "RemoteSession", field("key", &R::key), field("name", &R::name),
               field("backend", &R::backend).describe("tmux or screen."), field("attached", &R::attached),
               field("activity", &R::activity)
                   .describe("running or idle when the host reports enough process information."),
               field("input_ready", &R::input_ready)
                   .describe("Whether the selected tmux pane or the Screen session appears ready for shell input."))
        .ignore_unknown();
  }
};

struct RemoteSessionList {
  bool available = false, incomplete = false;
  std::vector<RemoteSession> sessions;
  friend constexpr auto json_record(tag<RemoteSessionList>) {
    using R = RemoteSessionList;
    return record<R>("RemoteSessionList", field("available", &R::available), field("incomplete", &R::incomplete),
                     field("sessions", &R::sessions))
        .ignore_unknown();
  }
};

struct LogSession {
  std::string id, source_id, state;
  std::optional<std::string> fault;
  std::uint64_t rows_retained = 0, latest = 0, generation = 0;
  friend constexpr auto json_record(tag<LogSession>) {
    using L = LogSession;
    return record<L>("LogSession", field("id", &L::id), field("source_id", &L::source_id), field("state", &L::state),
                     field("fault", &L::fault), field("rows_retained", &L::rows_retained).as<usize>(),
                     field("latest", &L::latest), field("generation", &L::generation))
        .ignore_unknown();
  }
};

struct Install {
  std::string id, target, package, state;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error_code;
  friend constexpr auto json_record(tag<Install>) {
    using I = Install;
    return record<I>("Install", field("id", &I::id), field("target", &I::target), field("package", &I::package),
                     field("state", &I::state), field("bytes", &I::bytes), field("total_bytes", &I::total_bytes),
                     field("error_code", &I::error_code))
        .ignore_unknown();
  }
};

struct QueryPage {
  std::vector<std::string> columns;
  std::vector<std::uint64_t> column_indices;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t rows_available = 0, total_columns = 0;
  bool truncated = false;
  friend constexpr auto json_record(tag<QueryPage>) {
    using Q = QueryPage;
    return record<Q>("QueryPage", field("columns", &Q::columns),
                     field("column_indices", &Q::column_indices).as<std::vector<usize>>(), field("rows", &Q::rows),
                     field("offset", &Q::offset).as<usize>(),
                     field("next_offset", &Q::next_offset).as<std::optional<usize>>(),
                     field("rows_available", &Q::rows_available).as<usize>(),
                     field("total_columns", &Q::total_columns).as<usize>(), field("truncated", &Q::truncated))
        .ignore_unknown();
  }
};

struct QueryError {
  std::string code, message;
  friend constexpr auto json_record(tag<QueryError>) {
    return record<QueryError>("QueryError", field("code", &QueryError::code), field("message", &QueryError::message))
        .ignore_unknown();
  }
};

struct QuerySummary {
  std::string state;
  std::uint64_t rows_available = 0, columns = 0, bytes = 0;
  bool truncated = false;
  std::optional<QueryError> error;
  std::optional<std::string> read_action;
  std::optional<std::uint64_t> rows_written;
  friend constexpr auto json_record(tag<QuerySummary>) {
    using Q = QuerySummary;
    return record<Q>("QuerySummary", field("state", &Q::state), field("rows_available", &Q::rows_available).as<usize>(),
                     field("columns", &Q::columns).as<usize>(), field("bytes", &Q::bytes).as<usize>(),
                     field("truncated", &Q::truncated), field("error", &Q::error),
                     field("read_action", &Q::read_action), field("rows_written", &Q::rows_written))
        .ignore_unknown();
  }
};

struct SavedQuerySummary {
  std::string id, profile_id, name, database;
  std::uint64_t sql_bytes = 0;
  friend constexpr auto json_record(tag<SavedQuerySummary>) {
    using S = SavedQuerySummary;
    return record<S>("SavedQuerySummary", field("id", &S::id), field("profile_id", &S::profile_id),
                     field("name", &S::name), field("database", &S::database),
                     field("sql_bytes", &S::sql_bytes).as<usize>())
        .ignore_unknown();
  }
};

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::uint64_t> next_offset;
  friend constexpr auto json_record(tag<Page>) {
    return record<Page>("Page", field("items", &Page::items), field("next_offset", &Page::next_offset))
        .ignore_unknown();
  }
};

struct TransferSummary {
  std::string id, state;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::string phase;
  std::uint64_t items_completed = 0, items_failed = 0, items_skipped = 0;
  bool partial_written = false, needs_resolution = false;
  std::optional<std::string> error_code;
  std::string detail_action;
  friend constexpr auto json_record(tag<TransferSummary>) {
    using T = TransferSummary;
    return record<T>("TransferSummary", field("id", &T::id), field("state", &T::state), field("bytes", &T::bytes),
                     field("total_bytes", &T::total_bytes), field("phase", &T::phase),
                     field("items_completed", &T::items_completed), field("items_failed", &T::items_failed),
                     field("items_skipped", &T::items_skipped), field("partial_written", &T::partial_written),
                     field("needs_resolution", &T::needs_resolution), field("error_code", &T::error_code),
                     field("detail_action", &T::detail_action))
        .ignore_unknown();
  }
};

struct BatchItem {
  std::uint64_t index = 0;
  std::string state;
  std::optional<std::string> transfer_id;
  std::optional<bool> needs_resolution;
  std::optional<std::string> error_code;
  friend constexpr auto json_record(tag<BatchItem>) {
    using B = BatchItem;
    return record<B>("BatchItem", field("index", &B::index).as<usize>(), field("state", &B::state),
                     field("transfer_id", &B::transfer_id), field("needs_resolution", &B::needs_resolution),
                     field("error_code", &B::error_code))
        .ignore_unknown();
  }
};

struct BatchSummary {
  std::string id, state;
  std::uint64_t completed = 0, running = 0, failed = 0, unavailable = 0, total = 0;
  bool needs_resolution = false;
  std::optional<std::vector<BatchItem>> items;
  std::optional<std::uint64_t> next_offset;
  friend constexpr auto json_record(tag<BatchSummary>) {
    using B = BatchSummary;
    return record<B>("BatchSummary", field("id", &B::id), field("state", &B::state),
                     field("completed", &B::completed).as<usize>(), field("running", &B::running).as<usize>(),
                     field("failed", &B::failed).as<usize>(), field("unavailable", &B::unavailable).as<usize>(),
                     field("total", &B::total).as<usize>(), field("needs_resolution", &B::needs_resolution),
                     field("items", &B::items), field("next_offset", &B::next_offset).as<std::optional<usize>>())
        .ignore_unknown();
  }
};

struct Row {
  std::string_view action;
  json::Value (*schema)();
};

template <class T>
json::Value root() {
  return json::root_schema<T>();
}

constexpr std::array kOutputs = {
    Row{"database.close", &root<Accepted>},
    Row{"database.profile.delete", &root<Accepted>},
    Row{"database.profile.test", &root<Accepted>},
    Row{"database.query.cancel", &root<Accepted>},
    Row{"database.query.release", &root<Accepted>},
    Row{"database.saved.delete", &root<Accepted>},
    Row{"documents.delete", &root<Accepted>},
    Row{"favorites.delete", &root<Accepted>},
    Row{"file_copies.delete", &root<Accepted>},
    Row{"logs.parser.delete", &root<Accepted>},
    Row{"logs.source.delete", &root<Accepted>},
    Row{"monitor.release", &root<Accepted>},
    Row{"notifications.update", &root<Accepted>},
    Row{"redis.close", &root<Accepted>},
    Row{"redis.profile.delete", &root<Accepted>},
    Row{"remote_sessions.end", &root<Accepted>},
    Row{"remote_sessions.rename", &root<Accepted>},
    Row{"session.handoff.release", &root<Accepted>},
    Row{"settings.update", &root<Accepted>},
    Row{"sync.now", &root<Accepted>},
    Row{"sync.pause", &root<Accepted>},
    Row{"sync.resolve", &root<Accepted>},
    Row{"sync.resume", &root<Accepted>},
    Row{"transfer.batch.release", &root<Accepted>},
    Row{"zmodem.cancel", &root<Accepted>},
    Row{"zmodem.upload", &root<Accepted>},
    Row{"android.shell.get", &root<Console>},
    Row{"android.shell.open", &root<Console>},
    Row{"local.shell.get", &root<Console>},
    Row{"local.shell.open", &root<Console>},
    Row{"serial.shell.get", &root<Console>},
    Row{"serial.shell.open", &root<Console>},
    Row{"transfer.batch.cancel", &root<BatchSummary>},
    Row{"transfer.batch.get", &root<BatchSummary>},
    Row{"transfer.batch.items", &root<BatchSummary>},
    Row{"transfer.batch.retry", &root<BatchSummary>},
    Row{"transfer.batch.start", &root<BatchSummary>},
    Row{"android.shell.input", &root<ConsoleChange>},
    Row{"android.shell.resize", &root<ConsoleChange>},
    Row{"local.shell.input", &root<ConsoleChange>},
    Row{"local.shell.resize", &root<ConsoleChange>},
    Row{"serial.shell.input", &root<ConsoleChange>},
    Row{"android.shell.read", &root<OutputPage>},
    Row{"exec.output", &root<OutputPage>},
    Row{"local.shell.read", &root<OutputPage>},
    Row{"serial.shell.read", &root<OutputPage>},
    Row{"session.read", &root<OutputPage>},
    Row{"android.shell.close", &root<StateChange>},
    Row{"local.shell.close", &root<StateChange>},
    Row{"logs.close", &root<StateChange>},
    Row{"serial.shell.close", &root<StateChange>},
    Row{"database.query.export", &root<Id>},
    Row{"database.query.start", &root<Id>},
    Row{"favorites.save", &root<Id>},
    Row{"android.app.install", &root<Install>},
    Row{"android.install.cancel", &root<Install>},
    Row{"android.install.get", &root<Install>},
    Row{"logs.get", &root<LogSession>},
    Row{"logs.open", &root<LogSession>},
    Row{"logs.reconnect", &root<LogSession>},
    Row{"redis.collection.value", &root<BytePage>},
    Row{"redis.string.read", &root<BytePage>},
    Row{"configuration.export", &root<ExportedFile>},
    Row{"files.read", &root<FileRead>},
    Row{"resource.list", &root<InventoryPage>},
    Row{"database.saved.list", &root<Page<SavedQuerySummary>>},
    Row{"groups.list", &root<Page<std::string>>},
    Row{"proxies.delete", &root<ProxyDeleted>},
    Row{"database.query.rows", &root<QueryPage>},
    Row{"database.query.status", &root<QuerySummary>},
    Row{"remote_sessions.create", &root<RemoteSession>},
    Row{"remote_sessions.list", &root<RemoteSessionList>},
    Row{"resource.get", &root<ResourceItem>},
    Row{"database.saved.get", &root<protocol::database::SavedDatabaseQuery>},
    Row{"database.saved.save", &root<SavedQuerySummary>},
    Row{"database.format", &root<Text>},
    Row{"transfer.get", &root<TransferSummary>},
};

}  // namespace

std::optional<json::Value> schema_of(std::string_view action) {
  for (const Row& row : kOutputs) {
    if (row.action.size() == action.size() && row.action == action) return row.schema();
  }
  return std::nullopt;
}

}  // namespace tarno::mcp::catalog::outputs
