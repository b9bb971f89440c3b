#pragma once
// What the bodies of the file_copies.* methods share: the errors, the
// copies directory, the context check and the save of a changed record.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/managed_copies/record.hpp"
#include "tarno/core/service/file_copies.hpp"

namespace tarno::core::service::file_copies {

using managed_copies::ManagedCopy;

// invalid_input "Unable to access the managed file copy."
protocol::RpcError invalid_copy();
// source_context_changed "Connection settings changed. Reload the directory."
protocol::RpcError context_changed();

std::filesystem::path copies_directory(const Core& core);

// The target's connection context now. Blocking work on the database pool.
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> context_of(Core& core, std::string target);
// The current context when it matches the one the copy was made under
// (the parts after the first colon), else context_changed.
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> managed_copy_context(Core& core,
                                                                                            const ManagedCopy& copy);
// Stores the whole record over its row; its value form.
boost::asio::awaitable<Answer> write_managed_copy(Core& core, ManagedCopy copy);
// Removes a file or a whole tree off the permit pools; errors are the
// caller's to ignore or report.
boost::asio::awaitable<std::expected<void, protocol::Error>> remove_path(std::filesystem::path path, bool tree);

// The bodies of the methods that work on the working file and move it.
boost::asio::awaitable<Answer> read_copy(Core& core, const ManagedCopy& copy, const json::Value& params);
boost::asio::awaitable<Answer> write_copy(Core& core, const ManagedCopy& copy, const json::Value& params);
boost::asio::awaitable<Answer> download_copy(Core& core, ManagedCopy copy);
boost::asio::awaitable<Answer> downloaded_copy(Core& core, ManagedCopy copy);
boost::asio::awaitable<Answer> save_copy(Core& core, const ManagedCopy& copy, const json::Value& params);
boost::asio::awaitable<Answer> return_copy(Core& core, ManagedCopy copy);
boost::asio::awaitable<Answer> copy_result(Core& core, ManagedCopy copy);

}  // namespace tarno::core::service::file_copies
