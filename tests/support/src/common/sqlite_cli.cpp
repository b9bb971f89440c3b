#include "tarno/testing/sqlite_cli.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarno::testing {

namespace {

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::expected<std::string, std::string> sqlite_cli(const std::filesystem::path& database, std::string_view sql) {
  // Through the shell, as the tests' other tools run: a process that starts
  // children with the kernel's reaper must not also reap these itself.
  const char* tmp = std::getenv("TMPDIR");
  std::string err_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sqlite-cli-XXXXXX";
  const int err_fd = ::mkstemp(err_path.data());
  if (err_fd < 0) return std::unexpected("sqlite3: no file for its standard error");
  ::close(err_fd);
  const std::string command = "sqlite3 -bail -batch -cmd '.timeout 10000' " + shell_quoted(database.string()) + " " +
                              shell_quoted(sql) + " 2>" + shell_quoted(err_path);
  std::string rows;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ::unlink(err_path.c_str());
    return std::unexpected("sqlite3: popen failed");
  }
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) rows.append(chunk, n);
  const int status = ::pclose(pipe);
  std::stringstream said;
  said << std::ifstream(err_path).rdbuf();
  ::unlink(err_path.c_str());
  // A status of -1: another reaper in the process took it; what the program
  // said is then all there is to go by.
  const bool failed_exit = status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (failed_exit || !said.str().empty())
    return std::unexpected("sqlite3 on " + database.string() + " failed (status " + std::to_string(status) +
                           "): " + said.str());
  return rows;
}

}  // namespace tarno::testing
