#pragma once
// The upload of a copy-return to an SSH host.
#include <memory>
#include <string>

#include "tarno/core/files/transfer.hpp"

namespace tarno::core::service::file_copies {

// Replaces `path` of an SSH host with the local file `local_path` while
// `path` still has the `expected` revision, as the general replacement of a
// file from a local copy does, with its phases and failures, but reading
// the destination's content once; the revision of the new content. Runs
// inside the journal of `scope`.
files::Task<std::string> upload_return(files::CopyScope scope, files::FileAccess access, std::string path,
                                       std::string local_path, std::string expected, kernel::CancellationToken cancel,
                                       std::shared_ptr<files::LiveInfo> info);

}  // namespace tarno::core::service::file_copies
