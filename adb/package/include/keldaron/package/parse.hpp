#pragma once
// The text side of the package commands, with no I/O: building commands,
// the legacy shell's exit-status marker, judging replies and parsing the
// output of `pm path`, `dumpsys package` and install-create.
//
// Lines are split at line feeds, a carriage return before the line feed
// belonging to the separator; trimming removes Unicode white space.
#include "keldaron/package/error.hpp"
#include "keldaron/package/model.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldaron::package::parse {

inline constexpr std::size_t kCommandOutputLimit = 16 * 1024 * 1024;

// Lossy UTF-8: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
std::string_view trim(std::string_view text);
std::vector<std::string_view> split_lines(std::string_view text);
// A decimal number with an optional leading '+', at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// One shell word that the device shell reads back as exactly `text`.
std::string shell_quote(std::string_view text);
std::expected<void, PackageError> validate_package_name(std::string_view name);
std::string force_stop_command(std::string_view package);

// "__KELDARON_EXIT_" + 16 lower-case hex digits + "__".
std::string legacy_exit_marker(std::uint64_t sequence);
// The command, then two lines that print a line feed, the marker and the
// exit status.
std::string wrap_legacy_command(std::string_view command, std::string_view marker);
// The status after the last marker; cuts the marker line off stdout.
std::expected<std::uint8_t, PackageError> parse_legacy_exit_code(model::CommandOutput& output, std::string_view marker);

// Some trimmed line is exactly "Success".
std::expected<void, PackageError> expect_success(const model::CommandOutput& output, std::string_view label);
// Some trimmed line is "Success" or begins "Success:", and the exit status
// is 0.
std::expected<void, PackageError> expect_session_success(const model::CommandOutput& output, std::string_view label);

std::string install_create_command(bool replace_existing, bool allow_downgrade, std::uint64_t total);
std::expected<std::uint32_t, PackageError> parse_install_session_id(std::string_view stdout_text);

std::expected<std::vector<std::string>, PackageError> parse_apk_paths(std::string_view stdout_text);
// The value of the first line beginning with `key`; "" and "null" give none.
std::optional<std::string_view> field_value(std::string_view text, std::string_view key);
model::PackageDetails parse_package_details(std::string_view package, std::string_view dumpsys,
                                            std::vector<std::string> apk_paths);

}  // namespace keldaron::package::parse

namespace keldaron::package {
using parse::expect_success;
using parse::force_stop_command;
using parse::shell_quote;
using parse::validate_package_name;
}  // namespace keldaron::package
