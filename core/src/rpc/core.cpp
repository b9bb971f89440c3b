/*
 * Opens the service core and answers the questions other code asks about its stored settings and
 * grants. Core::open works in a fixed order: directories and leftovers first, then the admin
 * token, then the store and its settings record, and only then the Core and the services hung on
 * it. Any failing step with an error result ends opening with that error. Afterwards settings and
 * grants are served from ConfigurationCache as long as the label on the cached part equals the
 * store's configuration revision. The cached_ methods do not go to the stored records and answer
 * null when out of date, while settings and stored_grants read them again and refill the cache.
 */
#include "tarno/core/android/state.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/monitor/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/audit.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/notifications/hub.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/database/export.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/remote_tasks/questions.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/core/service/settings.hpp"
#include "tarno/core/storage/copies.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/settings.hpp"
#include "tarno/text/utf8.hpp"
#include "tarno/core/service/cloud.hpp"
#include "configuration_cache.hpp"
#include "token_files.hpp"

namespace tarno::core::service {

namespace fs = std::filesystem;
using protocol::Error;

namespace {

// Relative to the data directory; admin_token joins the two.
constexpr std::string_view kAdminTokenFile = "admin.token";
constexpr std::size_t kDefaultConcurrency = 3;
// Upper bound for the stored `concurrency`: a record asking for 20 transfers gets 8.
constexpr std::size_t kMaxConcurrency = 8;

// The system's error code does not say which file it concerns, so the action and the path are
// added as context.
Error io_error(std::string_view what, const fs::path& path, std::error_code code) {
  return Error::system(code).context(std::string(what) + " " + path.string());
}

// Reads until end of file in pieces of up to 4096 bytes, so the result does not depend on a size
// asked for beforehand. An empty file gives an empty string, not an error.
std::expected<std::string, std::error_code> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the close, which may set errno itself.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Expects that no file is left under this name: admin_token comes here when it finds none or after
// removing an ill-formed one. Mode 0600 leaves the credential readable by its owner alone. The
// token is returned only once it has been written, so a running core does not hold one that
// clients cannot find on disk.
std::expected<std::string, Error> create_admin_token(const fs::path& file) {
  std::string token = tokens::make_token();
  if (auto written = files::write_new(file, token, 0600); !written)
    return std::unexpected(std::move(written.error()).context("Cannot create " + file.string()));
  return token;
}

// The token the file holds, or a new one when there is no file or the file
// holds no well-formed token. A file that cannot be read, or is not UTF-8
// text, fails opening and stays as it is.
std::expected<std::string, Error> admin_token(const fs::path& data_dir) {
  const fs::path file = data_dir / kAdminTokenFile;
  std::error_code code;
  const auto status = fs::status(file, code);
  if (code || !fs::exists(status)) return create_admin_token(file);
  auto text = read_whole(file);
  if (!text) return std::unexpected(io_error("Cannot read", file, text.error()));
  if (!text::utf8::valid(*text))
    return std::unexpected(Error("stream did not contain valid UTF-8").context("Cannot read " + file.string()));
  if (tokens::well_formed(*text)) return std::move(*text);
  // An empty or hand-edited file must not become a credential that a client
  // sending no token, or a guessable one, would match.
  if (!fs::remove(file, code) && code) return std::unexpected(io_error("Cannot replace", file, code));
  // The remove before this fails only when it reports an error code. A false result without one
  // means the file was already gone, which is just as good for writing a new one.
  return create_admin_token(file);
}

// Number of transfers that may run at once, from the raw settings record. A record that is no
// object, a missing key, a negative number, a fraction or a text all give the default of 3. Whole
// numbers are held between 1 and 8: 0 becomes 1, 5 stays 5 and 20 becomes 8.
std::size_t transfer_concurrency(const json::Value& settings) {
  if (!settings.is_object()) return kDefaultConcurrency;
  const auto it = settings.find("concurrency");
  if (it == settings.end()) return kDefaultConcurrency;
  std::uint64_t n = 0;
  // The JSON library keeps unsigned and signed integers apart, and values built in code can be
  // signed, so both forms are accepted.
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return kDefaultConcurrency;
  }
  // The result sizes the transfer semaphore, where 0 permits would let no transfer start. The
  // minimum is taken in 64 bits, before the narrowing to size_t, so a huge number cannot wrap to a
  // small one.
  return n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxConcurrency));
}

}  // namespace

// Builds a ready core or returns the first error. Callers get the pointer only after the last
// step, so they do not see a core with some of its services still missing.
std::expected<std::shared_ptr<Core>, Error> Core::open(const fs::path& data_dir,
                                                       boost::asio::any_io_executor executor) {
  if (auto made = storage::private_dir(data_dir); !made)
    return std::unexpected(io_error("Cannot create", data_dir, made.error()));

  // Records left in active/ belong to an earlier process: they wait in
  // pending/ for the recovery of their target.
  if (auto prepared = transfer_cleanup::prepare(data_dir); !prepared)
    return std::unexpected(std::move(prepared.error()));
  // Staged agent artifacts never outlive the process that took them.
  if (auto prepared = agent_files::prepare_artifact_directory(data_dir); !prepared)
    return std::unexpected(std::move(prepared.error()));

  // Settled before the store is opened, so a token file that cannot be used stops opening without
  // the database being touched.
  auto token = admin_token(data_dir);
  if (!token) return std::unexpected(std::move(token.error()));

  // A copy of the store that a process ended while writing is left under
  // its temporary name only; no copy is under way yet.
  storage::remove_copy_leftovers(data_dir);
  auto opened = storage::Store::open(data_dir / "tarno.sqlite");
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto store = std::make_unique<storage::Store>(std::move(*opened));

  // Read as stored, without the defaults filled in, so that a record
  // without `concurrency` runs with the default number of transfers.
  auto stored = store->get<json::Value>("settings", "global");
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The first start with this store has no settings record. The defaults are written and then read
  // back, so what follows works on the stored form in both cases.
  if (!*stored) {
    if (auto put = store->put("settings", "global", protocol::default_settings()); !put)
      return std::unexpected(std::move(put.error()));
    stored = store->get<json::Value>("settings", "global");
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  // A record that is still absent after the read counts as JSON null, which transfer_concurrency
  // turns into the default.
  const std::size_t concurrency = transfer_concurrency(stored->value_or(json::Value()));

  // Done while the store is held here alone, before a service can reach it through the Core.
  if (auto vault = store->reset_incompatible_vault(); !vault) return std::unexpected(std::move(vault.error()));
  // The executor is copied here because the journal further down still needs it; that later use
  // moves it.
  auto core = std::make_shared<Core>(Passkey{}, data_dir, std::move(*token), std::move(store), concurrency, executor);
  core->sessions = std::make_shared<terminal::SessionRegistry>();
  // Takes a reference to the Core, so it can only be made once the Core exists. The logs, the
  // journal and the notification hub likewise take their store, events or instance id from it.
  core->connections = std::make_shared<connections::Connections>(*core);
  core->database_sessions = std::make_shared<database::Sessions>();
  // Export staging files that a previous run left behind.
  database::sweep_exports(database::export_journal(data_dir));
  core->listings = std::make_shared<listings::ListingCache>();
  core->mcp_http = std::make_shared<mcp_http::StatusSlot>();
  core->forwarding = std::make_shared<forwarding::Forwarding>();
  core->mux_questions = std::make_shared<remote_tasks::QuestionState>();
  core->redis = std::make_shared<redis::Sessions>();
  core->monitors = std::make_shared<monitoring::MonitorManager>();
  core->workspace = std::make_shared<workspaces::Workspace>();
  core->transfers = std::make_shared<transfers::Transfers>();
  core->batches = transfers::make_batches();
  auto cloud = Cloud::make();
  if (!cloud) return std::unexpected(Error(std::move(cloud.error())));
  core->cloud = std::move(*cloud);
  auto log_service = core::logs::Logs::load(core->store());
  if (!log_service) return std::unexpected(std::move(log_service.error()));
  core->logs = std::move(*log_service);
  core->agent_files = std::make_shared<agent_files::AgentFiles>();
  core->android = core::android::AndroidDevices::for_current_process();
  auto journal = operation_log::Journal::open(data_dir, core->shared_events(), std::move(executor));
  if (!journal) return std::unexpected(std::move(journal.error()));
  core->operation_log = std::move(*journal);
  auto hub = notifications::NotificationHub::open(data_dir, core->instance_id(), core->shared_events());
  if (!hub) return std::unexpected(std::move(hub.error()));
  core->notifications = std::move(*hub);
  // Unlike the raw record read above, this one has the defaults filled in. It also fills the
  // settings cache for the first calls.
  auto current = core->settings();
  if (!current) return std::unexpected(std::move(current.error()));
  core->notifications->configure(*current);
  return core;
}

// Sets up only what needs no further loading: the permits, the audit queue, the gates, the events
// and an empty cache. The services are assigned by open afterwards, so an instance is complete
// only when open returns it. The cache's revisions start at 0, which no store revision equals, so
// the first look at each part misses.
Core::Core(Passkey, fs::path data_dir, std::string admin_token, std::unique_ptr<storage::Store> store,
           std::size_t transfer_concurrency, boost::asio::any_io_executor executor)
    : transfer_permits(std::make_shared<kernel::Semaphore>(transfer_concurrency)),
      transfer_queue(std::make_shared<kernel::Semaphore>(128)),
      session_permits(std::make_shared<kernel::Semaphore>(128)),
      database_permits(std::make_shared<kernel::Semaphore>(16)),
      audit_queue(audit::make_queue()),
      data_dir_(std::move(data_dir)),
      admin_token_(std::move(admin_token)),
      instance_id_(platform::uuid_v4_string()),
      store_(std::move(store)),
      events_(std::make_shared<events::ResourceEvents>()),
      tasks_(std::make_unique<kernel::TaskTracker>(std::move(executor))),
      connection_gates_(std::make_unique<kernel::GateMap>()),
      host_gates_(std::make_unique<kernel::GateMap>()),
      request_gates_(std::make_unique<kernel::GateMap>()),
      configuration_cache_(std::make_unique<ConfigurationCache>()) {}

// The audit writer thread commits to the store, which goes before the
// queue does.
Core::~Core() { audit::stop(*audit_queue); }

// The revision is read before the records: a change that lands between
// the two labels what was read with an older revision, which the next
// call then reads again.
std::expected<json::Value, Error> Core::settings() const {
  const auto revision = store_->configuration_revision();
  {
    // The lock covers only the look at the cache and is released before the store is read, so a
    // slow read does not hold up other callers. Two callers that miss together may both read the
    // record.
    std::lock_guard lock(configuration_cache_->mutex);
    if (configuration_cache_->settings_revision == revision) return *configuration_cache_->settings;
  }
  auto stored = store_->get<json::Value>("settings", "global");
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto current = settings::with_defaults(*stored);
  std::lock_guard lock(configuration_cache_->mutex);
  // A slow reader may put an older label over a newer one. If it began at revision 7 while another
  // caller has already cached 8, the cache falls back to 7; the next call sees 8 in the store,
  // finds no match and reads again.
  configuration_cache_->settings_revision = revision;
  // The cache gets its own immutable copy, so a caller may change the value it is given without
  // touching what others read.
  configuration_cache_->settings = std::make_shared<const json::Value>(current);
  return current;
}

// Null tells the caller to take the blocking way through settings. The shared pointer keeps the
// value alive even if another thread refills the cache meanwhile.
std::shared_ptr<const json::Value> Core::cached_settings() const {
  const auto revision = store_->configuration_revision();
  std::lock_guard lock(configuration_cache_->mutex);
  if (configuration_cache_->settings_revision != revision) return nullptr;
  return configuration_cache_->settings;
}

std::shared_ptr<const std::vector<protocol::Grant>> Core::cached_grants() const {
  const auto revision = store_->configuration_revision();
  std::lock_guard lock(configuration_cache_->mutex);
  if (configuration_cache_->grants_revision != revision) return nullptr;
  return configuration_cache_->grants;
}

// Works like settings, but hands out the cached list itself instead of a copy. The list is const,
// so callers can share it without holding the mutex.
std::expected<std::shared_ptr<const std::vector<protocol::Grant>>, Error> Core::stored_grants() const {
  const auto revision = store_->configuration_revision();
  {
    std::lock_guard lock(configuration_cache_->mutex);
    if (configuration_cache_->grants_revision == revision) return configuration_cache_->grants;
  }
  auto stored = store_->list<protocol::Grant>("grants");
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto grants = std::make_shared<const std::vector<protocol::Grant>>(std::move(*stored));
  std::lock_guard lock(configuration_cache_->mutex);
  configuration_cache_->grants_revision = revision;
  configuration_cache_->grants = grants;
  return grants;
}

// Anything but a stored boolean true counts as off, including a missing key, the number 1 or the
// text "true".
bool mcp_enabled_in(const json::Value& settings) {
  const auto it = settings.find("mcp_enabled");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::expected<bool, Error> Core::mcp_http_enabled() const {
  auto current = settings();
  if (!current) return std::unexpected(std::move(current.error()));
  return mcp_enabled_in(*current);
}

}  // namespace tarno::core::service
