#pragma once
// The two uses of the program: serve the data directory, or clear it offline.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/unique_fd.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::daemon {

enum class Command { serve, clear_local_data };

// Arguments without the program name, compared as raw bytes.
std::expected<Command, protocol::Error> parse_command_line(std::span<const std::string_view> args);

// Prepares the data directory and takes the single-instance lock; the lock
// lasts as long as the returned descriptor stays open.
std::expected<kernel::UniqueFd, protocol::Error> lock_directory(const std::filesystem::path& data_dir);

// The daemon from the first signal listener to the end of the shut-down:
// SIGTERM and SIGINT stop it in order, and stay caught until it returns so
// that a second one does not cut the shut-down short.
boost::asio::awaitable<std::expected<void, protocol::Error>> serve(boost::asio::any_io_executor executor);

// The whole program: the exit status, with any failure reported on stderr.
int main(int argc, char** argv);

}  // namespace tarno::daemon
