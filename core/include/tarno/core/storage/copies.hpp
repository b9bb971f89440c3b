#pragma once
// The store's copies of itself: the pre-migration copies beside it
// ("tarno.pre-schema-<version>-<uuid>.sqlite") and the copies a restore
// leaves in backups/ ("before-restore-<uuid>.sqlite"). Each is written as
// "<copy's name>.tarno-<uuid>" and renamed into place once whole and on
// disk, so that a copy under its own name is always complete.
#include <cstddef>
#include <filesystem>

namespace tarno::core::storage {

// Removes what an earlier process left of copies it was writing: those
// temporaries and SQLite's "-journal", "-wal" and "-shm" beside them, in the
// data directory and its backups/, regular files only (a link is never
// followed or removed). Before the store opens, while no copy is under way.
// Blocking; the number removed.
std::size_t remove_copy_leftovers(const std::filesystem::path& data_dir);

// Whether this entry of the data directory is one of those leftovers, by the
// same rule: a regular file named as the temporary of a pre-migration copy
// or a side file of it. (Those of backups/ go with that directory.) Blocking.
bool copy_leftover(const std::filesystem::path& entry);

}  // namespace tarno::core::storage
