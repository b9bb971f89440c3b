/*
 * Stores secrets by account name, either as one file per account in an owner-only directory or in
 * a map in memory. For files, the account's hash gives the file name and the file repeats the
 * account, so reading and listing can check that the two belong together. Writes go to a temporary
 * file that is synced and renamed into place, followed by a sync of the directory. Callers reach
 * the active store through one accessor, which returns the user's file store unless an override
 * has been set.
 */
#include "tarno/platform/secret_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::platform {
namespace {

// An item file: this line, the account's length in decimal and a newline,
// the account, then the secret up to the end of the file.
constexpr std::string_view kItemMagic = "tarno-keychain-item 1\n";

// Joins the text and the system's message, for example "The keychain item could not be read:
// Permission denied".
SecretError failure(std::string_view what, int error) {
  return {SecretErrorKind::failed,
          std::string(what) + ": " + std::error_code(error, std::generic_category()).message()};
}

// A kind of its own lets callers tell an absent item from one that could not be read.
SecretError not_found() { return {SecretErrorKind::not_found, "The keychain item could not be found"}; }

SecretError not_utf8() { return {SecretErrorKind::failed, "The keychain item is not valid UTF-8"}; }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  // Takes ownership of `fd`; a negative value is allowed and stands for a failed open.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time it could belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Account names are free text (':' and '/' included, any length), so the file
// is named by their hash and the account itself is kept inside.
std::string item_name(std::string_view account) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(account.data(), account.size(), digest.data(), &length, EVP_sha256(), nullptr);
  constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // SHA-256 fills 32 bytes of the larger digest array, which gives a name of 64 hex digits.
  for (unsigned int i = 0; i < length; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0x0F]);
  }
  return name;
}

// The random part keeps concurrent writers of one account apart. With 64 digits for the item the
// name has 1 + 64 + 1 + 16 + 4 = 86 characters, so item_file_name rejects it and a leftover never
// shows up in a listing.
std::string temporary_name(const std::string& item) {
  std::array<std::uint8_t, 8> nonce;
  random_bytes(nonce);
  constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + item + ".";
  for (auto b : nonce) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0F]);
  }
  return name + ".tmp";
}

std::optional<std::filesystem::path> home_directory() {
  // A relative or empty HOME is ignored in favour of the user database, since the result would
  // otherwise depend on the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest, so a fixed size stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry; only the null `found` tells that case.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// Creates each missing directory of `path` owner-only.
std::expected<void, SecretError> make_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // EEXIST is accepted whatever kind of file is there; the stat below decides whether the full
    // path is a directory.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(failure("The keychain directory could not be created", errno));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(failure("The keychain directory could not be created", errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(failure("The keychain directory could not be created", ENOTDIR));
  // Tightens the last directory even if it existed before, with 07777 also catching set-id and
  // sticky bits. Parents that were already there keep their modes.
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(failure("The keychain directory could not be protected", errno));
  return {};
}

// Gathers the three pieces with writev, so the secret is not copied into a joined buffer first.
// The const_casts only satisfy iovec; writev does not modify the data.
std::expected<void, SecretError> write_all(int fd, std::string_view header, std::string_view account,
                                           std::string_view secret) {
  std::array<iovec, 3> parts{{
      {const_cast<char*>(header.data()), header.size()},
      {const_cast<char*>(account.data()), account.size()},
      {const_cast<char*>(secret.data()), secret.size()},
  }};
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("The keychain item could not be written", errno));
    }
    auto left = static_cast<std::size_t>(n);
    // Resumes after a short write. With pieces of 24, 5 and 10 bytes and 26 written, the header is
    // skipped, 2 bytes are left over, and the account continues at its third byte with 3 to go.
    // Empty pieces are skipped here too, so an empty secret does not stall the loop.
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// Splits an item file into the secret, checking that it is the account's.
std::expected<SecretBuffer, SecretError> parse_item(std::string_view content, std::string_view account) {
  const SecretError damaged{SecretErrorKind::failed, "The keychain item is damaged"};
  if (!content.starts_with(kItemMagic)) return std::unexpected(damaged);
  content.remove_prefix(kItemMagic.size());
  const auto newline = content.find('\n');
  if (newline == std::string_view::npos) return std::unexpected(damaged);
  std::size_t length = 0;
  const auto digits = content.substr(0, newline);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The whole line has to be digits: from_chars would otherwise stop quietly at the first other
  // character.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::unexpected(damaged);
  content.remove_prefix(newline + 1);
  // The length decides where the account ends, as nothing separates it from the secret: after
  // "5\n", "alicexyz" splits into "alice" and "xyz". The size check comes first so that substr
  // cannot yield a shorter account. A file holding a different account counts as damaged.
  if (content.size() < length || content.substr(0, length) != account) return std::unexpected(damaged);
  const auto secret = content.substr(length);
  if (!text::utf8::valid(secret)) return std::unexpected(not_utf8());
  return SecretBuffer(secret);
}

// The name of an item's file: the lowercase hex of a SHA-256.
bool item_file_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Up to `size` bytes from `at`; fewer only at the end of the file.
std::expected<std::size_t, SecretError> read_at(int fd, char* out, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so the calls do
    // not depend on each other's order.
    const ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("The keychain item could not be read", errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The account an item file holds, read without the secret that follows it;
// none when the file is no item.
std::expected<std::optional<std::string>, SecretError> item_account(int fd) {
  // The first line and at most 20 digits with their newline.
  std::string head(kItemMagic.size() + 21, '\0');
  auto got = read_at(fd, head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  // A short file fills only part of `head`; the zero padding must not be taken for content.
  std::string_view rest = std::string_view(head).substr(0, *got);
  if (!rest.starts_with(kItemMagic)) return std::nullopt;
  rest.remove_prefix(kItemMagic.size());
  const auto newline = rest.find('\n');
  // No newline within the bytes read means the length line is missing or too long, and a newline
  // at 0 means it is empty.
  if (newline == std::string_view::npos || newline == 0) return std::nullopt;
  std::size_t length = 0;
  const auto digits = rest.substr(0, newline);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(failure("The keychain item could not be read", errno));
  // With a one-digit length this is 22 + 1 + 1 = 24, the offset of the account's first byte.
  const std::size_t start = kItemMagic.size() + newline + 1;
  const auto size = static_cast<std::size_t>(info.st_size);
  // Bounds the length by the real file size before a string of that length is allocated. Comparing
  // with `start` first keeps the subtraction from wrapping around.
  if (size < start || length > size - start) return std::nullopt;
  std::string account(length, '\0');
  auto read = read_at(fd, account.data(), length, static_cast<off_t>(start));
  if (!read) return std::unexpected(read.error());
  // The file got shorter after fstat, so it no longer holds a full account.
  if (*read != length) return std::nullopt;
  return account;
}

}  // namespace

// The fallback reports a failure instead of an empty list, which a caller would read as having no
// items.
std::expected<std::vector<std::string>, SecretError> SecretStore::accounts(std::string_view) {
  return std::unexpected(SecretError{SecretErrorKind::failed, "This keychain cannot list its items"});
}

std::optional<std::filesystem::path> user_secret_directory() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification requires.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_directory()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "tarno" / "keychain" / std::string(kCredentialService);
}

FileSecretStore::FileSecretStore(std::optional<std::filesystem::path> directory) : directory_(std::move(directory)) {}

// Without a configured directory the location is worked out on each call, so a change in the
// environment applies to the next operation. Only put() asks for creation; the others treat a
// missing directory as holding no items.
std::expected<std::filesystem::path, SecretError> FileSecretStore::directory(bool create) const {
  auto dir = directory_ ? directory_ : user_secret_directory();
  if (!dir) return std::unexpected(SecretError{SecretErrorKind::failed, "The home directory could not be determined"});
  if (create) {
    if (auto made = make_directories(*dir); !made) return std::unexpected(made.error());
  }
  return *dir;
}

// Replaces an item as a whole: temporary file, sync, rename, directory sync. Errors before the
// rename leave the previous item in place, and the temporary file is unlinked.
std::expected<void, SecretError> FileSecretStore::put(std::string_view account, std::string_view secret) {
  auto dir_path = directory(true);
  if (!dir_path) return std::unexpected(dir_path.error());
  // The create, rename, cleanup and sync below all go through this descriptor, so they act on the
  // same directory even if its path is changed meanwhile.
  Fd dir(::open(dir_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(failure("The keychain directory could not be opened", errno));

  const std::string name = item_name(account);
  const std::string temporary = temporary_name(name);
  const std::string header = std::string(kItemMagic) + std::to_string(account.size()) + "\n";
  {
    // O_EXCL makes an existing file of that name an error instead of writing into it, and the file
    // is never open to others, even before the fchmod.
    Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return std::unexpected(failure("The keychain item could not be written", errno));
    // The umask may have narrowed the mode; the item is always owner read-write.
    if (::fchmod(file.get(), 0600) != 0) {
      // Saved because unlinkat may overwrite errno before the message is built.
      const int error = errno;
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      return std::unexpected(failure("The keychain item could not be written", error));
    }
    auto written = write_all(file.get(), header, account, secret);
    if (written) {
      // The contents must reach the disk before the rename; otherwise a crash could leave the
      // item's name on an incomplete file.
      if (auto synced = fsync_file(file.get()); !synced)
        written = std::unexpected(failure("The keychain item could not be written", synced.error().value()));
    }
    if (!written) {
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      return written;
    }
  }
  // rename() replaces atomically: a concurrent reader opens either the old
  // file or the new one, and a concurrent writer's result wins as a whole.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return std::unexpected(failure("The keychain item could not be written", error));
  }
  // The rename itself lasts only once the directory is synced. If this fails the caller gets an
  // error although the new item is already visible.
  if (auto synced = fsync_file(dir.get()); !synced)
    return std::unexpected(failure("The keychain item could not be written", synced.error().value()));
  return {};
}

std::expected<SecretBuffer, SecretError> FileSecretStore::get(std::string_view account) {
  auto dir_path = directory(false);
  if (!dir_path) return std::unexpected(dir_path.error());
  const auto path = *dir_path / item_name(account);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    // Also covers a missing directory, since nothing is created on this path.
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(failure("The keychain item could not be read", errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(failure("The keychain item could not be read", errno));

  // The raw bytes hold the secret too, so they live in a wiped buffer.
  std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
  std::size_t used = 0;
  // The extra byte leaves room for the read that reports the end of the file: 50 bytes of content
  // get a capacity of 51, and the buffer need not grow.
  std::unique_ptr<char[]> raw = std::make_unique_for_overwrite<char[]>(capacity);
  // Holds references because growth replaces both the buffer and its capacity. Being declared
  // after `raw`, it is destroyed first and wipes the bytes while they are still allocated.
  struct Wipe {
    std::unique_ptr<char[]>& raw;
    std::size_t& capacity;
    ~Wipe() { secure_wipe(raw.get(), capacity); }
  } wipe{raw, capacity};
  for (;;) {
    // Reached when the file has grown since fstat. The old buffer is wiped by hand before the move
    // assignment frees it, as `wipe` covers only the current one.
    if (used == capacity) {
      auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::copy(raw.get(), raw.get() + used, larger.get());
      secure_wipe(raw.get(), capacity);
      raw = std::move(larger);
      capacity *= 2;
    }
    const ssize_t n = ::read(file.get(), raw.get() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("The keychain item could not be read", errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // The returned SecretBuffer has its own copy of the secret, made before `wipe` runs.
  return parse_item(std::string_view(raw.get(), used), account);
}

// Removing an item that does not exist succeeds, whether the item or the whole directory is
// missing, so the call can be repeated.
std::expected<void, SecretError> FileSecretStore::remove(std::string_view account) {
  auto dir_path = directory(false);
  if (!dir_path) return std::unexpected(dir_path.error());
  Fd dir(::open(dir_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return std::unexpected(failure("The keychain directory could not be opened", errno));
  }
  if (::unlinkat(dir.get(), item_name(account).c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(failure("The keychain item could not be deleted", errno));
  }
  // Without this sync a crash could bring the deleted entry back.
  if (auto synced = fsync_file(dir.get()); !synced)
    return std::unexpected(failure("The keychain item could not be deleted", synced.error().value()));
  return {};
}

std::expected<std::vector<std::string>, SecretError> FileSecretStore::accounts(std::string_view prefix) {
  auto dir_path = directory(false);
  if (!dir_path) return std::unexpected(dir_path.error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path->c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(failure("The keychain directory could not be listed", errno));
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failure("The keychain directory could not be listed", errno));
      break;
    }
    const std::string_view name = entry->d_name;
    // Passes over ".", ".." and temporary files without opening them.
    if (!item_file_name(name)) continue;
    // Without blocking on a FIFO or following a link: neither is an item.
    Fd file(::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
      // The item was removed after readdir returned it, or the name is a symbolic link; neither
      // should fail the whole listing.
      if (errno == ENOENT || errno == ELOOP) continue;
      return std::unexpected(failure("The keychain item could not be read", errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(failure("The keychain item could not be read", errno));
    if (!S_ISREG(info.st_mode)) continue;
    auto account = item_account(file.get());
    if (!account) return std::unexpected(account.error());
    // The stored account must hash back to the file's name. A file copied or renamed to another
    // hash is left out, as get() would not find that account there.
    if (!*account || !(*account)->starts_with(prefix) || item_name(**account) != name) continue;
    out.push_back(std::move(**account));
  }
  // readdir gives no useful order, so sorting makes the result stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, SecretError> MemorySecretStore::put(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // An existing value is overwritten by SecretBuffer's move assignment, which wipes the old bytes.
  items_.insert_or_assign(std::string(account), SecretBuffer(secret));
  return {};
}

std::expected<SecretBuffer, SecretError> MemorySecretStore::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(account);
  if (it == items_.end()) return std::unexpected(not_found());
  // put() accepts bytes of every kind, so the check falls here, giving the same error as the file
  // store.
  if (!text::utf8::valid(it->second.view())) return std::unexpected(not_utf8());
  // The copy is made while the lock is held, so a later put or remove does not affect it.
  return it->second;
}

std::expected<void, SecretError> MemorySecretStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (const auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

std::expected<std::vector<std::string>, SecretError> MemorySecretStore::accounts(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Keys are ordered, so matches sit side by side. Among "a:1", "b:1", "b:2" and "c:1", the prefix
  // "b:" starts at "b:1" and stops at "c:1"; the output is therefore sorted already.
  for (auto it = items_.lower_bound(prefix); it != items_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

namespace {

std::mutex g_override_mutex;
// Owns the override, while g_current is a plain pointer to the same object that readers can load
// without the mutex. The two are changed together under g_override_mutex.
std::shared_ptr<SecretStore> g_override;
std::atomic<SecretStore*> g_current{nullptr};

}  // namespace

// The reference carries no ownership: an override has to outlive the callers that are still using
// it.
SecretStore& secret_store() {
  static FileSecretStore user_store;
  if (SecretStore* current = g_current.load(std::memory_order_acquire)) return *current;
  return user_store;
}

// Passing null brings the user's file store back. The previous override is returned rather than
// dropped here, so the caller can restore it later, and should keep it alive while other threads
// may still hold a reference to it.
std::shared_ptr<SecretStore> set_secret_store_for_testing(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_override_mutex);
  g_current.store(store.get(), std::memory_order_release);
  return std::exchange(g_override, std::move(store));
}

}  // namespace tarno::platform
