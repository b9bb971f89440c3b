// Directory listings of every backend and their display order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::files {

using detail::localized;
using detail::os_error;
using protocol::FileEntry;

namespace {

// A time before 1970 is reported as absent, because the cast would wrap it: -1 would become
// 18446744073709551615.
std::optional<std::uint64_t> epoch_seconds(long long seconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Makes the key that sort_entries compares. Pure ASCII is folded in place without ICU; if ICU
// fails, the text comes back unchanged, so a caller gets a key in every case.
std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale: the full mapping without Turkish or Lithuanian rules.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen UTF-8: U+0130 takes two bytes and becomes three. Seventeen of them
  // are 34 bytes in, 50 bytes of room and 51 bytes out, which needs the second round.
  std::string out(text.size() + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    // ICU does nothing when handed a status that already holds a failure, so the overflow of the
    // first round has to be cleared.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second round fits exactly. The
      // missing room for a terminator is only a warning, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

void sort_entries(std::vector<FileEntry>& entries) {
  if (entries.size() < 2) return;
  // The key is made once per entry; the entries move only once, at the end.
  std::vector<std::string> lowered;
  lowered.reserve(entries.size());
  for (const auto& e : entries) lowered.push_back(lower_case(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Directories come first. A link to a directory counts as a file here, since list_local does
    // not follow links.
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    if (const int c = lowered[a].compare(lowered[b]); c != 0) return c < 0;
    // Names that differ only in case have equal keys, so the raw bytes decide: "README" comes
    // before "readme".
    return entries[a].name < entries[b].name;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  // The comparator reads the entries through their indices, so they may be moved out only after
  // the sort is done.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

Result<std::vector<FileEntry>> list_local(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return os_error();
  const int dfd = ::dirfd(dir.get());
  std::vector<FileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and it
    // must be zero beforehand.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct statx st {};
    // The name is looked up relative to the open directory, and a link is described itself, not
    // its target. A failure on one entry fails the whole listing.
    if (::statx(dfd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return os_error();
    if (!text::utf8::valid(name)) return localized("core.the.directory.contains.non.utf.8.d7757779");
    FileEntry e;
    e.name = std::string(name);
    e.path.reserve(path.size() + 1 + name.size());
    e.path = path;
    // "/" gives "/etc" and "/srv" gives "/srv/etc", without a doubled slash.
    if (e.path.empty() || e.path.back() != '/') e.path += '/';
    e.path += name;
    if (!text::utf8::valid(e.path)) return localized("core.non.utf.8.path.5b04a3f4");
    // The mask says which fields were really filled in; a file system without birth times leaves
    // `created` empty.
    if (st.stx_mask & STATX_MTIME) e.modified = epoch_seconds(st.stx_mtime.tv_sec);
    if (st.stx_mask & STATX_BTIME) e.created = epoch_seconds(st.stx_btime.tv_sec);
    e.permissions = st.stx_mode;
    e.is_dir = S_ISDIR(st.stx_mode);
    e.is_symlink = S_ISLNK(st.stx_mode);
    e.size = st.stx_size;
    entries.push_back(std::move(e));
    // Checked after the push, so exactly kMaxListing entries still pass and the next one fails the
    // listing.
    if (entries.size() > kMaxListing) return localized("core.the.directory.exceeds.10.000.items.f61ef221");
  }
  return entries;
}

Task<std::vector<FileEntry>> FileAccess::list(std::string path) const {
  Result<std::vector<FileEntry>> listed;
  if (is_local()) {
    auto job = blocking::run([path = detail::expand(path)] { return list_local(path); });
    listed = co_await std::move(job);
  } else if (const auto& files = remote_files()) {
    auto listing = files->list_bounded(std::move(path));
    auto got = co_await std::move(listing);
    if (got)
      listed = std::move(*got);
    else
      listed = detail::sftp_error(got.error());
  } else {
    auto listing = android_files()->list(std::move(path));
    listed = co_await std::move(listing);
  }
  // Sorting here gives all backends the same order; an error passes through untouched.
  if (listed) sort_entries(*listed);
  co_return listed;
}

}  // namespace tarno::core::files
