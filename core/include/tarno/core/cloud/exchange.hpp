#pragma once
// What the exchange does to the replica outside the requests: the filters
// that drop mutations from the pending list (each keeps the order of the
// rest), and the transaction step that settles identity conflicts whose
// two sides turned out the same once the vault key is at hand.
#include <set>

#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::cloud {

// Keeps host and group mutations; drops one whose category is unknown.
void keep_directory_mutations(Replica& replica);
void drop_extended_mutations(Replica& replica);
// A deletion, which carries no value, stays.
void drop_known_host_mutations(Replica& replica);
void drop_settled_mutations(Replica& replica, const std::set<Uuid>& settled);

// Whether a credential re-check can settle anything.
bool needs_credential_recheck(const Replica& replica);
storage::cloud::Step recheck_step(const Key& key);

}  // namespace tarno::core::cloud
