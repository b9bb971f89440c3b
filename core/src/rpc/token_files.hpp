#pragma once
// Bearer tokens (the admin token and agent tokens) and the owner-only files
// that hold them.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarno::core::service::tokens {

inline constexpr std::size_t kTokenLength = 72;

// Two fresh v4 UUIDs in canonical form, one after the other.
std::string make_token();

// Whether `text` has the form make_token gives: 72 characters, two UUIDs in
// canonical (hyphenated, lower-case) form.
bool well_formed(std::string_view text);

// Creates `path` with exactly `bytes`, durably and without ever replacing an
// existing file: a temporary file `temp_name` beside it, created exclusively
// with `mode`, written, flushed and renamed onto `path` only if `path` does
// not exist (std::errc::file_exists otherwise). The temporary file is removed
// on every failure.
std::expected<void, std::error_code> write_new(const std::filesystem::path& path, std::string_view bytes,
                                               std::string_view temp_name, mode_t mode);

// `.tmp` and six random letters or digits.
std::string temporary_name();

}  // namespace tarno::core::service::tokens
