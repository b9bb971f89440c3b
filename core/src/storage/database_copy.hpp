#pragma once
// A complete copy of an open database (SQLite's "VACUUM INTO") that a crash
// never leaves half written under its name: it is written under a temporary
// name beside that name, flushed, and only then renamed into place.
#include <expected>
#include <filesystem>

#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {

namespace sqlite {
class Connection;
}

// Copies the database of `db` to the new file `path` (0600): written whole
// as "<name>.tarno-<uuid>" in the same directory, synced with that
// directory, then renamed onto `path` unless something is there already
// (std::errc::file_exists then). A failure leaves neither name behind; a
// crash leaves at most the temporary, for remove_copy_leftovers. The error
// tells the cause alone, for the caller to name the copy. Blocking.
std::expected<void, protocol::Error> copy_database(sqlite::Connection& db, const std::filesystem::path& path);

}  // namespace tarno::core::storage
