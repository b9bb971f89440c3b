#pragma once
// The OpenSSH client configuration reader: turns `ssh_config` text into one
// import preview item per concrete host alias. It tokenizes lines, groups
// directives into Host blocks, finds the blocks that apply to each alias
// (literal patterns through an index, wildcard blocks by matching), lets
// the first value of each directive win and applies it with `apply`. Fixed
// limits keep the work bounded on hostile input; when one is passed the
// result is the single limit item instead. It reads no file, runs nothing
// and keeps no state; its one outside input is the environment variable
// USER, the user name of hosts that set none.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/config/ssh_import.hpp"

namespace tarno::core::config {

// One physical line and where it came from: "text:<n>" for text input,
// "<canonical path>:<n>" for files, n counting from 1.
struct NumberedLine {
  std::string source;
  std::string text;
};

inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxConfigLines = 50000;
inline constexpr std::size_t kMaxAliases = 2048;
inline constexpr std::uint64_t kMatchBudget = 2000000;
inline constexpr std::size_t kMaxIncludeFiles = 128;
inline constexpr std::size_t kMaxIncludeDepth = 8;
inline constexpr std::size_t kMaxIncludeMatches = 1024;

// The alias of the one item shown when the configuration names no host.
inline constexpr std::string_view kExplicitAliasRequired = "An explicit host alias is required";

// Configuration given as text; Include lines are not expanded here.
std::vector<ImportItem> parse_ssh_config(std::string_view text);

// The whole pipeline over numbered lines: one item per alias in order of
// first appearance, or the limit result.
std::vector<ImportItem> parse_lines(std::span<const NumberedLine> lines);

// The words of one line. A line with an unterminated quote or a trailing
// backslash gives the two words "invalid_syntax" and the line itself.
std::vector<std::string> words(std::string_view line);

// The single item that stands for a configuration over the limits.
std::vector<ImportItem> import_limit();

// Whole-text match, per byte and ASCII case-insensitive: "?" any one byte,
// "*" any run of bytes.
bool host_pattern_matches(std::string_view pattern, std::string_view text);

// Every "\n" ends a line and a final unterminated piece is one more line;
// one "\r" before a "\n" is dropped.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tarno::core::config
