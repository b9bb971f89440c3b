// The blocking half of a ZMODEM transfer: finding the helpers, publishing
// received files, and reading the helpers' progress lines.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "tarno/core/zmodem/run.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/text/numbers.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::zmodem {

namespace fs = std::filesystem;
namespace loc = protocol::localization;

namespace {

// Bounds line_ when the helper writes without line ends; the excess is dropped up to the next CR
// or LF.
constexpr std::size_t kLineLimit = 8'192;
constexpr int kDuplicateNames = 9'999;

// Reads the running program's own link in /proc, so the result does not depend on the working
// directory or on how the program was started.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

// Follows symbolic links, and any error counts as "not a regular file".
bool regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Looks in the directory named by the environment variable if it is set, and nowhere else.
// Otherwise it tries the program's own directory, then "Helpers" beside that directory.
std::expected<fs::path, protocol::Error> helper(std::string_view name) {
  fs::path dir;
  if (const char* set = std::getenv("TARNO_ZMODEM_HELPERS")) {
    dir = set;
  } else if (auto here = executable_dir()) {
    dir = regular(*here / name) ? *here : here->parent_path() / "Helpers";
  }
  const fs::path path = dir / name;
  // An empty dir must be refused explicitly, or the bare name would be looked up in the working
  // directory.
  if (dir.empty() || !regular(path))
    return std::unexpected(protocol::Error(loc::message("core.zmodem.components.are.missing.rebuild.tarno.d061aee8")));
  return path;
}

// Moves each staged file to the destination, adding up sizes and final paths. The first failure
// stops the loop: files already moved stay there, the others remain in staging.
std::expected<Published, protocol::Error> publish(const fs::path& staging, const fs::path& destination) {
  Published out;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return std::unexpected(protocol::Error::system(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(protocol::Error::system(ec));
    const fs::path from = it->path();
    // The link itself is examined, not its target, so a symbolic link is refused just like a
    // directory.
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status))
      return std::unexpected(protocol::Error(loc::message("core.zmodem.accepts.only.regular.files.adf868df")));
    // Taken before the move, while the entry's path still exists.
    const std::uint64_t size = it->file_size(ec);
    if (ec) return std::unexpected(protocol::Error::system(ec));
    const std::string name = from.filename().string();
    fs::path to = destination / name;
    auto moved = platform::rename_new(from, to);
    // A taken name gets a numeric suffix: with "a.txt" and "a.txt.1" present, the file lands as
    // "a.txt.2". Other errors leave the loop at once.
    for (int n = 1; !moved && moved.error() == std::errc::file_exists && n <= kDuplicateNames; ++n) {
      to = destination / (text::utf8::lossy(name) + "." + std::to_string(n));
      moved = platform::rename_new(from, to);
    }
    if (!moved) {
      if (moved.error() == std::errc::file_exists)
        return std::unexpected(protocol::Error(loc::message("core.too.many.duplicate.file.names.to.9e37c9a5")));
      return std::unexpected(protocol::Error::system(moved.error()));
    }
    out.bytes += size;
    out.paths.push_back(std::move(to));
  }
  return out;
}

// Gathers bytes into lines across calls, since a read may end mid-line. CR counts as a line end
// too, so progress that rewrites one terminal line is seen at each update; CRLF just adds an empty
// line that matches nothing.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Progress::feed(ByteView bytes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const std::uint8_t byte : bytes) {
    if (byte == '\r' || byte == '\n') {
      line_done(out);
    } else if (line_.size() < kLineLimit) {
      line_.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

void Progress::line_done(std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  const std::string decoded = text::utf8::lossy(line_);
  line_.clear();
  const std::string_view line = trim(decoded);
  for (const std::string_view lead : {"Receiving: ", "Sending: "})
    if (line.starts_with(lead)) {
      // Copied, because line points into the local decoded string.
      file_ = std::string(line.substr(lead.size()));
      return;
    }
  for (const std::string_view lead : {"Bytes received:", "Bytes Sent:"}) {
    if (!line.starts_with(lead)) continue;
    const std::string_view rest = line.substr(lead.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    // For "Bytes received: 1024/ 4096 BPS:900" this takes 1024 from before the slash; the total is
    // the first word after it, 4096.
    const auto done = text::unsigned_decimal(trim(rest.substr(0, slash)));
    std::string_view after = rest.substr(slash + 1);
    const auto start = after.find_first_not_of(" \t");
    if (start == std::string_view::npos) return;
    after.remove_prefix(start);
    const auto total = text::unsigned_decimal(after.substr(0, after.find_first_of(" \t")));
    // Keeps done from exceeding the total: 5000/4096 is reported as 4096 of 4096.
    if (done && total) out.emplace_back(std::min(*done, *total), *total);
    return;
  }
}

}  // namespace tarno::core::zmodem
