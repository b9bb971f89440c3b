/*
 * Reads an SSH configuration from disk and replaces its Include lines with the lines of the files
 * they name. expand_includes calls itself for each included file, and include_paths resolves the
 * wildcards in a path. IncludeState is shared by the whole recursion: it holds the open files, the
 * running totals for the limits and the flat list of lines. parse_ssh_config_file hands that list
 * to parse_lines once everything has been read, and a read failure or an exceeded limit here ends
 * the import without items.
 */
#include "tarno/core/config/ssh_config_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "tarno/core/files/durable.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::config {
namespace {

namespace fs = std::filesystem;
namespace localization = protocol::localization;
using protocol::Error;

std::unexpected<Error> failure(std::string_view key, std::vector<std::string> args = {}) {
  return std::unexpected(Error(localization::message(key, std::move(args))));
}

std::unexpected<Error> system_failure(std::error_code code) { return std::unexpected(Error::system(code)); }

std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    // Malformed bytes become the replacement character, so that such file names can still be
    // compared with a pattern. The text serves matching only; the path itself keeps its bytes.
    if (text::utf8::next_scalar(s, i) == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out += s.substr(start, i - start);
    }
  }
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::unexpected<Error> too_many_matches() { return failure("core.too.many.include.matches.d71d3fe9"); }

}  // namespace

std::expected<std::vector<fs::path>, Error> include_paths(const fs::path& path) {
  // Resolution starts at the root and widens or narrows this set with each path component, so path
  // is expected to be absolute.
  std::vector<fs::path> current{fs::path("/")};
  for (const fs::path& part : path) {
    const std::string c = part.string();
    if (c.empty() || c == "/" || c == "." || !text::utf8::valid(c)) continue;
    std::vector<fs::path> next;
    if (c.find_first_of("*?") != std::string::npos) {
      for (const auto& candidate : current) {
        std::error_code ec;
        // A wildcard can match plain files midway through a path, and these have no entries to
        // offer.
        if (!fs::is_directory(candidate, ec)) continue;
        fs::directory_iterator it(candidate, ec);
        if (ec) return system_failure(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) return system_failure(ec);
          if (!host_pattern_matches(c, lossy_utf8(it->path().filename().string()))) continue;
          if (next.size() == kMaxIncludeMatches) return too_many_matches();
          next.push_back(it->path());
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops and the
        // error has to be caught here.
        if (ec) return system_failure(ec);
      }
    } else {
      // ".." is joined like any name, so the file system takes it to the
      // parent of what it follows rather than the text dropping it.
      for (const auto& candidate : current) {
        fs::path joined = candidate / c;
        std::error_code ec;
        const auto status = fs::status(joined, ec);
        // A name that does not exist is dropped, so an Include without any match gives an empty
        // list and not an error.
        if (!ec && fs::exists(status)) next.push_back(std::move(joined));
      }
    }
    // Directory order is unspecified, while the first setting wins in parse_lines; sorting makes
    // the result repeatable.
    std::sort(next.begin(), next.end());
    if (next.size() > kMaxIncludeMatches) return too_many_matches();
    current = std::move(next);
  }
  return current;
}

std::expected<void, Error> expand_includes(const fs::path& path, IncludeState& state) {
  std::error_code ec;
  // Resolving symbolic links first lets the cycle test recognize a file under another name.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return system_failure(ec);

  // Only files still open count as a cycle. Including the same file twice in a row is allowed, and
  // it is read and counted both times.
  if (state.stack.size() >= kMaxIncludeDepth ||
      std::find(state.stack.begin(), state.stack.end(), canonical) != state.stack.end())
    return failure("core.include.cycle.or.more.than.8.48b1366a", {path.string()});

  if (++state.files > kMaxIncludeFiles) return failure("core.more.than.128.include.files.26cf5f49");

  auto content = files::read_local_text(canonical);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!text::utf8::valid(*content)) return std::unexpected(Error("The SSH configuration file is not valid UTF-8 text"));

  state.bytes += content->size();
  if (state.bytes > kMaxConfigBytes) return failure("core.ssh.configuration.is.too.large.da9534c1");

  state.stack.push_back(canonical);
  // Forms the source shown in issues, such as "/etc/ssh/ssh_config:12".
  const std::string prefix = canonical.string() + ":";
  std::size_t number = 0;
  for (std::string_view line : split_lines(*content)) {
    ++number;
    if (++state.lines > kMaxConfigLines) return failure("core.ssh.configuration.exceeds.50.000.lines.3309e7ce");
    const std::vector<std::string> w = words(line);
    if (!w.empty() && ascii_equal_ignoring_case(w[0], "include")) {
      for (std::size_t i = 1; i < w.size(); ++i) {
        fs::path target = text::expand_path(w[i]);
        if (!target.is_absolute()) target = text::expand_path("~/.ssh") / target;
        auto paths = include_paths(target);
        if (!paths) return std::unexpected(std::move(paths.error()));
        for (const auto& included : *paths) {
          // The included lines land exactly where the Include stood, so they join the Host block
          // that is open there.
          if (auto done = expand_includes(included, state); !done) return done;
        }
      }
      continue;
    }
    state.output.push_back({prefix + std::to_string(number), std::string(line)});
  }
  // Reached on success only. After a failure the caller abandons the whole state, so the stack is
  // not unwound.
  state.stack.pop_back();
  return {};
}

std::expected<std::vector<ImportItem>, Error> parse_ssh_config_file(const fs::path& path) {
  IncludeState state;
  if (auto done = expand_includes(path, state); !done) return std::unexpected(std::move(done.error()));
  return parse_lines(state.output);
}

}  // namespace tarno::core::config
