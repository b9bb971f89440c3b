/*
 * Stands in for Android's package tools with shell scripts written to a temporary directory, which
 * a child process finds through its PATH. Tests and scripts talk through files in that directory:
 * the setters write canned outputs and switches that the scripts look up on each run, and the
 * scripts append to a log and a record of writes that are parsed back here. Behaviour can
 * therefore be changed between two calls of a tool, or during a held one. The destructor removes
 * the directory, so the object must outlive the processes that use its environment.
 */
#include "tarno/testing/fake_package_manager.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarno::testing {

namespace {

// Shared by the tools: the log, the failure switches, the session counter.
constexpr const char* kCommon = R"(#!/bin/sh
d="$FAKE_PM_DIR"
log() { printf '%s\n' "$*" >> "$d/log"; }
failing() { [ -e "$d/fail-$1" ]; }
# Waits while the step is held (at most 30 s).
holding() { n=0; while [ -e "$d/hold-$1" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done; }
# Reads stdin to its end (or N bytes with a limit) and prints "COUNT HASH".
digest() {
  if [ -n "$1" ]; then head -c "$1"; else cat; fi | dd bs=65536 2>"$d/dd.$$" | sha256sum > "$d/sum.$$"
  count=$(sed -n 's/^\([0-9]*\) bytes.*/\1/p' "$d/dd.$$")
  hash=$(cut -d' ' -f1 "$d/sum.$$")
  rm -f "$d/dd.$$" "$d/sum.$$"
  echo "${count:-0} $hash"
}
)";

// Follows the common part, whose functions it uses. A step is logged before it is held, so a test
// can wait for the log line and then act while the tool stands still. Session numbers start at
// 1001, and the counter file holds the next one, 1002 after the first create. Before "set --"
// replaces the arguments with the count and hash of stdin, the values still needed are saved in
// variables. An install-write whose count differs from -S, or that is told to fail, leaves no
// record in the writes file.
constexpr const char* kCmd = R"(
[ "$1" = package ] || { echo "cmd: Can't find service: $1" >&2; exit 20; }
shift
sub="$1"
shift
case "$sub" in
install-create)
  log "install-create $*"
  holding create
  if failing create; then echo "Failure [INSTALL_FAILED_INTERNAL_ERROR: create refused]"; exit 1; fi
  n=$(cat "$d/next-session" 2>/dev/null || echo 1001)
  echo $((n + 1)) > "$d/next-session"
  echo "Success: created install session [$n]"
  ;;
install-write)
  log "install-write $*"
  holding write
  if [ "$1" != -S ]; then echo "Error: install-write needs -S" >&2; exit 1; fi
  size="$2"; session="$3"; name="$4"
  set -- $(digest)
  if [ "$1" != "$size" ]; then echo "Error: expected $size bytes, got $1" >&2; exit 1; fi
  if failing write; then echo "Failure [write refused]"; exit 1; fi
  printf '%s %s %s %s\n' "$session" "$name" "$1" "$2" >> "$d/writes"
  echo "Success: streamed $1 bytes"
  ;;
install-commit)
  log "install-commit $*"
  holding commit
  if failing commit; then echo "Failure [INSTALL_FAILED_VERIFICATION_FAILURE: commit refused]"; exit 1; fi
  echo "Success"
  ;;
install-abandon)
  log "install-abandon $*"
  if failing abandon; then echo "Failure [abandon refused]" >&2; exit 1; fi
  echo "Success"
  ;;
install)
  log "install $*"
  size=""
  while [ $# -gt 0 ]; do
    if [ "$1" = -S ]; then size="$2"; shift; fi
    shift
  done
  set -- $(digest "$size")
  if [ -n "$size" ] && [ "$1" != "$size" ]; then echo "Failure [expected $size bytes, got $1]"; exit 1; fi
  printf '%s %s %s %s\n' "-" "install" "$1" "$2" >> "$d/writes"
  echo "Success"
  ;;
resolve-activity)
  log "resolve-activity $*"
  for last; do :; done
  if [ -f "$d/resolve/$last" ]; then cat "$d/resolve/$last"; else echo "No activity found"; fi
  ;;
*)
  log "$sub $*"
  echo "Unknown command: $sub" >&2
  exit 1
  ;;
esac
)";

// A path query for an unknown package falls through to the last line: no output and status 1. A
// package list that was not set prints nothing and succeeds. Without --show-versioncode the
// version is cut off, so "package:a versionCode:5" becomes "package:a". A failing uninstall still
// exits with 0, so a caller has to read the text to notice it.
constexpr const char* kPm = R"(
log "pm $*"
if [ "$1" = path ] && [ -f "$d/pm-path/$2" ]; then cat "$d/pm-path/$2"; exit 0; fi
if [ "$1" = list ] && [ "$2" = packages ]; then
  which=3; versions=no
  for a; do case "$a" in -s) which=s;; --show-versioncode) versions=yes;; esac; done
  [ -f "$d/packages-$which" ] || exit 0
  if [ $versions = yes ]; then cat "$d/packages-$which"; else sed 's/ versionCode:.*$//' "$d/packages-$which"; fi
  exit 0
fi
if [ "$1" = uninstall ]; then
  if failing uninstall; then echo "Failure [DELETE_FAILED_INTERNAL_ERROR]"; exit 0; fi
  echo "Success"; exit 0
fi
exit 1
)";

// An unknown package also ends with status 0, so the message is the one sign of it.
constexpr const char* kDumpsys = R"(
log "dumpsys $*"
if [ "$1" = package ] && [ -f "$d/dumpsys/$2" ]; then cat "$d/dumpsys/$2"; exit 0; fi
echo "Unable to find package: $2"
)";

constexpr const char* kAm = R"(
log "am $*"
)";

// The stream is a temporary that closes at the end of its statement, so the text is complete
// before the file becomes executable. An existing file is replaced.
void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A missing file gives an empty list, which is what log() and writes() return before a tool has
// run.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

std::unique_ptr<FakePackageManager> FakePackageManager::create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarno-fake-pm-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return nullptr;
  std::unique_ptr<FakePackageManager> tools(new FakePackageManager);
  // mkdtemp has put the real name into the pattern. Storing it before anything else is created
  // lets the destructor clean up if a later step throws.
  tools->dir_ = pattern;
  const auto bin = tools->dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(tools->dir_ / "pm-path");
  std::filesystem::create_directories(tools->dir_ / "dumpsys");
  write_file(bin / "cmd", std::string(kCommon) + kCmd, true);
  write_file(bin / "pm", std::string(kCommon) + kPm, true);
  write_file(bin / "dumpsys", std::string(kCommon) + kDumpsys, true);
  write_file(bin / "am", std::string(kCommon) + kAm, true);
  return tools;
}

FakePackageManager::~FakePackageManager() {
  // With the error code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> FakePackageManager::environment() const {
  const char* path = std::getenv("PATH");
  // The scripts' directory comes first so that its names win, and the old PATH stays behind it
  // because the scripts themselves need tools such as sed, dd and sha256sum.
  return {"PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"), "FAKE_PM_DIR=" + dir_.string()};
}

void FakePackageManager::set_pm_path(const std::string& package, const std::string& output) const {
  write_file(dir_ / "pm-path" / package, output);
}
void FakePackageManager::set_dumpsys(const std::string& package, const std::string& output) const {
  write_file(dir_ / "dumpsys" / package, output);
}
// The scripts test only that the file exists, so it is empty. The step keeps failing for the
// object's lifetime, as nothing here removes the file.
void FakePackageManager::fail(const std::string& step) const { write_file(dir_ / ("fail-" + step), ""); }
void FakePackageManager::set_packages(bool system, const std::string& output) const {
  write_file(dir_ / (system ? "packages-s" : "packages-3"), output);
}
void FakePackageManager::set_resolve(const std::string& package, const std::string& output) const {
  std::filesystem::create_directories(dir_ / "resolve");
  write_file(dir_ / "resolve" / package, output);
}
void FakePackageManager::hold(const std::string& step) const { write_file(dir_ / ("hold-" + step), ""); }
void FakePackageManager::release(const std::string& step) const {
  // Releasing a step that is not held is harmless. A held script looks for the file every 0.1 s,
  // so it goes on soon after the removal.
  std::error_code ignored;
  std::filesystem::remove(dir_ / ("hold-" + step), ignored);
}
std::vector<std::string> FakePackageManager::log() const { return lines_of(dir_ / "log"); }

std::vector<FakePackageManager::Write> FakePackageManager::writes() const {
  std::vector<Write> out;
  for (const auto& line : lines_of(dir_ / "writes")) {
    // Fields are split at white space, in the order the scripts print them: session, name, size
    // and hash. A plain install is recorded with "-" as its session and "install" as its name.
    std::istringstream in(line);
    Write w;
    in >> w.session >> w.name >> w.size >> w.sha256;
    out.push_back(w);
  }
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128] = {};
  // The digest is the first 64 characters of the output; the file name after it is left out. When
  // the file cannot be read nothing arrives on the pipe and the result is empty.
  const auto n = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

}  // namespace tarno::testing
