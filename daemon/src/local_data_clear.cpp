#include "tarno/daemon/local_data_clear.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/copies.hpp"
#include "tarno/core/storage/local_data.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/daemon/entry.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace local_data = core::storage::local_data;
using protocol::Error;

namespace {

constexpr std::array<std::string_view, 19> kClearedNames = {
    "admin.token",
    "tarnod.sock",
    "wire.sock",
    "mcp-http-port",
    "clients",
    "agent-artifacts",
    "transfer-cleanup",
    "FileCopies",
    "backups",
    "notifications.sqlite",
    "recordings-v2.sqlite",
    "recordings.sqlite",
    "query-results",
    "operation-logs",
    "shell",
    "Appearance",
    "SSHHistory",
    "startup.log",
    "startup.previous.log",
};

Error errno_error(int code) { return Error::system(std::error_code(code, std::generic_category())); }

// The accounts of every replica's token set and vault key begin so
// (Replica::token_id and key_id), whichever account and sign-in they are of.
constexpr std::array<std::string_view, 2> kReplicaSecretKinds = {"sync-token:", "sync-key:"};

struct StoreAccounts {
  std::optional<core::cloud::Replica> synced;
  // The sync replica's token-set and vault-key accounts, in that order.
  std::vector<std::string> replica;
  // A replica row that does not name its keychain items.
  bool replica_unnamed = false;
  std::set<std::string> accounts;
};

// What the store says about the local data, read before anything changes.
std::expected<StoreAccounts, Error> store_accounts(const fs::path& data_dir) {
  const fs::path store = data_dir / "tarno.sqlite";
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) {
    if (errno == ENOENT) return StoreAccounts{};
    return std::unexpected(errno_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("The local database is not a regular file"));
  StoreAccounts out;
  auto replica = core::storage::cloud::clearable_replica(store);
  if (!replica) return std::unexpected(std::move(replica.error()));
  if (replica->replica) out.replica = {replica->replica->token_id(), replica->replica->key_id()};
  out.synced = std::move(replica->replica);
  out.replica_unnamed = replica->unnamed;
  auto accounts = local_data::credential_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  out.accounts = std::move(*accounts);
  return out;
}

// In the order given; the first failure ends the removal.
template <class Accounts>
std::expected<void, Error> remove_secrets(const Accounts& accounts) {
  for (const auto& account : accounts) {
    if (auto removed = core::storage::secret_remove(account); !removed)
      return std::unexpected(core::storage::secret_error(removed.error()));
  }
  return {};
}

// The replica's token set and vault key. A row that does not name them
// leaves no way to tell its items from those of another replica in the
// user's keychain, so every item of the two kinds goes; where the keychain
// cannot list them, the clear goes on and says which stay.
std::expected<void, Error> remove_replica_secrets(std::vector<std::string> accounts, bool unnamed) {
  if (unnamed) {
    for (auto kind : kReplicaSecretKinds) {
      auto listed = platform::secret_store().accounts(kind);
      if (!listed) {
        std::fprintf(stderr, "Warning: the keychain items whose accounts begin with %.*s remain: %s\n",
                     static_cast<int>(kind.size()), kind.data(), listed.error().message.c_str());
        continue;
      }
      accounts.insert(accounts.end(), listed->begin(), listed->end());
    }
  }
  return remove_secrets(accounts);
}

std::expected<void, Error> remove_files(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return std::unexpected(Error::system(ec));
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::system(ec));
    if (text::utf8::valid(it->path().filename().native()) && cleared_entry(it->path())) doomed.push_back(it->path());
  }
  if (ec) return std::unexpected(Error::system(ec));
  for (const auto& path : doomed) {
    if (auto removed = local_data::remove(path); !removed) return removed;
  }
  // The store goes last, after its side files.
  return local_data::remove(data_dir / "tarno.sqlite");
}

}  // namespace

bool cleared_entry(const fs::path& entry) {
  const std::string name = entry.filename().native();
  for (auto n : kClearedNames)
    if (n == name) return true;
  // A copy of the store cut short keeps its temporary name until the next
  // start removes it; the clear may come first, and goes by the start's rule.
  return local_data::database_sidecar(name) || local_data::schema_backup(name) ||
         core::storage::cloud::damaged_copy(name) || core::storage::copy_leftover(entry);
}

asio::awaitable<std::expected<void, Error>> clear_local_data(fs::path data_dir) {
  auto inspect = core::blocking::run([data_dir] { return store_accounts(data_dir); });
  auto accounts = co_await std::move(inspect);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));

  // The cloud sessions are revoked while their tokens are still in the
  // keychain; the service's answer, or its absence, never stops the clear.
  auto revoking = core::cloud::oauth::revoke_local_sessions(data_dir, std::move(accounts->synced));
  co_await std::move(revoking);
  const std::string pending = core::cloud::oauth::pending_cloud_login_id(data_dir.native());
  auto login = core::blocking::run([pending] { return remove_secrets(std::array{pending}); });
  if (auto removed = co_await std::move(login); !removed) co_return removed;

  // The daemon's own Android key is removed here too, ahead of the
  // accounts the store names.
  auto replica = core::blocking::run([named = std::move(accounts->replica), unnamed = accounts->replica_unnamed] {
    return remove_replica_secrets(named, unnamed);
  });
  if (auto removed = co_await std::move(replica); !removed) co_return removed;

  auto key = core::blocking::run(
      [account = core::android::keychain_account(data_dir.string())] { return remove_secrets(std::array{account}); });
  if (auto removed = co_await std::move(key); !removed) co_return removed;

  auto secrets = core::blocking::run([accounts = std::move(accounts->accounts)] { return remove_secrets(accounts); });
  if (auto removed = co_await std::move(secrets); !removed) co_return removed;
  auto files = core::blocking::run([data_dir] { return remove_files(data_dir); });
  co_return co_await std::move(files);
}

asio::awaitable<std::expected<void, Error>> finish_local_data_clear(fs::path data_dir) {
  const fs::path marker = data_dir / kClearMarker;
  auto present = core::blocking::run([marker]() -> std::expected<bool, Error> {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno_error(errno));
  });
  auto pending = co_await std::move(present);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (!*pending) co_return std::expected<void, Error>{};

  auto clear = clear_local_data(data_dir);
  if (auto cleared = co_await std::move(clear); !cleared) co_return cleared;

  auto unmark = core::blocking::run([marker]() -> std::expected<void, Error> {
    if (::unlink(marker.c_str()) != 0) return std::unexpected(errno_error(errno));
    return {};
  });
  co_return co_await std::move(unmark);
}

std::expected<void, Error> clear_stopped_data(const fs::path& data_dir) {
  auto lock = lock_directory(data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const fs::path marker = data_dir / kClearMarker;
  auto opened = core::storage::private_file(marker, O_WRONLY);
  if (!opened) return std::unexpected(Error::system(opened.error()));
  kernel::UniqueFd file = std::move(*opened);
  if (auto synced = platform::fsync_file(file.get()); !synced) return std::unexpected(Error::system(synced.error()));
  file.reset();
  if (auto synced = platform::sync_parent(marker); !synced) return std::unexpected(Error::system(synced.error()));

  kernel::Runtime runtime(kernel::Runtime::Options{.workers = 1});
  return runtime.run_until(finish_local_data_clear(data_dir));
}

}  // namespace tarno::daemon
