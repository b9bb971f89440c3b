#pragma once
// One request to move a file or a tree: what transfers.start reads and
// what a batch keeps of each plan.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tarno/core/transfer_control/control.hpp"

namespace tarno::core::service::transfers {

using transfer_control::TreeOptions;

struct TransferStart {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> source_target;
  std::string target;
  std::string source;
  std::string destination;
  std::string direction;  // "upload", "download" or "copy"
  bool overwrite = false;
  std::optional<TreeOptions> tree_options;
  std::optional<std::string> expected_source_context;
  std::optional<std::string> expected_destination_context;
};

// The first problem as one line of text.
std::expected<TransferStart, std::string> read_transfer_start(const nlohmann::json& value);
// As a value (members sorted), and in declaration order for the compact
// text that batches take their fingerprint of.
nlohmann::json write_transfer_start(const TransferStart& request);
nlohmann::ordered_json write_transfer_start_ordered(const TransferStart& request);

}  // namespace tarno::core::service::transfers
