#pragma once
// Logs: the log service object the core owns. Its catalog half holds the
// saved sources, user parsers and source groups (stored as one record,
// kind "logs", id "catalog") with the compiled user rules and a revision
// that every change moves; its session half holds the open log sessions.
//
// Changes are copy-on-write under the catalog lock: the catalog is copied,
// changed, written to the store, and only then swapped into memory, so a
// failed write leaves memory as it was. Lock order: the catalog lock before
// the sessions lock; no buffer lock is held while taking either.
//
// A stored catalog that cannot be read leaves the service unavailable
// rather than failing the daemon: every operation answers operation_failed
// naming the record, and nothing ever writes over the row. The same holds
// after a cloud update whose reload failed (the catalog is stale): each
// operation first reloads, and is refused while that fails.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/logs/format.hpp"
#include "tarno/core/logs/read.hpp"
#include "tarno/core/logs/records.hpp"
#include "tarno/core/logs/session.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::storage {
class Store;
namespace groups::tree {
struct TreeEdit;
}
}  // namespace tarno::core::storage

namespace tarno::core::logs {

inline constexpr std::size_t kMaxSources = 128;
inline constexpr std::size_t kMaxParsers = 64;
inline constexpr std::size_t kMaxGroups = 256;
inline constexpr std::size_t kMaxParserNameBytes = 120;

inline constexpr std::string_view kCatalogKind = "logs";
inline constexpr std::string_view kCatalogId = "catalog";

// The stored record read and written as the catalog.
std::expected<Catalog, protocol::Error> load_catalog(const storage::Store& store);
std::expected<void, protocol::Error> save_catalog(const Catalog& catalog, storage::Store& store);
// The stored text read as a catalog; the error names the record.
std::expected<Catalog, std::string> read_stored_catalog(std::string_view text);

struct Config {
  Catalog catalog;
  std::map<std::string, format::SharedRule, std::less<>> rules;
  std::uint64_t revision = 1;
  // Why memory does not follow the store (the row could not be read at
  // start-up, or a reload after a cloud update failed); empty when it does.
  std::string unavailable;
};

// The parser ids valid without a user parser.
bool builtin_parser_id(std::string_view id);

class Logs {
 public:
  using Json = std::expected<json::Value, protocol::RpcError>;
  template <class T>
  using Result = std::expected<T, protocol::RpcError>;

  // A database failure is an error; a row that does not read as a catalog
  // opens the service unavailable. `store` must outlive the service.
  static std::expected<std::shared_ptr<Logs>, protocol::Error> load(storage::Store& store);
  explicit Logs(storage::Store& store) : store_(store) {}

  // ---- The catalog ----
  Json catalog();
  Result<std::vector<Source>> sources();
  Result<Source> source(std::string_view id);
  std::uint64_t revision() const;

  Result<Source> save_source(storage::Store& store, Source source);
  Result<Source> save_source_checked(storage::Store& store, Source source, std::optional<Source> expected);
  Result<Source> configure_source(storage::Store& store, std::string_view id, std::optional<std::string> parser,
                                  std::optional<DisplayMode> display);
  Result<void> delete_source(storage::Store& store, std::string_view id, std::optional<Source> expected);
  Json save_parser(storage::Store& store, Parser parser, std::optional<std::string> source_id, bool update_shared);
  Result<void> delete_parser(storage::Store& store, std::string_view id);
  Json edit_groups(storage::Store& store, const storage::groups::tree::TreeEdit& edit);

  // Runs one replica transaction (`update`, a Store::update_replica that
  // tells whether it changed the records) under the catalog lock; when it
  // wrote or removed a remote log source, reloads the catalog, ends or wakes
  // the sessions whose source moved or stayed, and recompiles the rules.
  // Whether the catalog was reloaded.
  std::expected<bool, protocol::Error> apply_cloud_catalog(
      storage::Store& store, const std::function<std::expected<bool, protocol::Error>()>& update);

  // Signalled after every change of the catalog.
  kernel::Notify catalog_changed;

  // ---- Sessions ----
  Result<std::pair<SharedSession, bool>> add_session_with_scope(std::string_view source_id,
                                                                std::optional<std::string> owner, bool large,
                                                                const kernel::CancellationToken& parent,
                                                                std::optional<LogScope> scope);
  Result<std::pair<SharedSession, bool>> add_session(std::string_view source_id, std::optional<std::string> owner,
                                                     bool large, const kernel::CancellationToken& parent);
  Result<std::pair<SharedSession, bool>> add_scoped_session(std::string_view source_id, LogScope scope, bool large,
                                                            const kernel::CancellationToken& parent);
  SharedSession active(std::string_view source_id, std::string_view owner, bool large);
  Result<SharedSession> session(std::string_view id);
  void close(std::string_view id);
  std::vector<SharedSession> owned_sessions(std::string_view grant_id);

  // ---- Reads ----
  // Returns when there is something new, the session closed, or the wait
  // is over. Never fails.
  boost::asio::awaitable<void> wait(SharedSession session, ReadOptions options);
  // Blocking: formats on the caller's thread.
  Json read(Session& session, const ReadOptions& options);

  // How a parser formats a sample (or a session's newest lines).
  Json preview(const Parser& parser, std::string_view sample, std::optional<std::string> session_id);

 private:
  // Reloads a catalog that does not follow the store; under config_mutex_.
  Result<void> current(std::unique_lock<std::mutex>& lock);
  Result<void> commit(Config& config, Catalog next, storage::Store& store);
  void wake_sessions(std::string_view source_id);

  storage::Store& store_;
  mutable std::mutex config_mutex_;
  Config config_;
  // config_.revision, stored after every change, for readers that must not
  // take the catalog lock.
  std::atomic<std::uint64_t> published_revision_{1};
  std::mutex sessions_mutex_;
  std::map<std::string, SharedSession, std::less<>> sessions_;

  friend struct LogsTestAccess;
};

// Compiles the user parsers that compile.
std::map<std::string, format::SharedRule, std::less<>> compile_rules(const std::vector<Parser>& parsers);

}  // namespace tarno::core::logs
