#pragma once
// The values of the package-manager library: one command's output and the
// facts about an installed package.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keldaron::package::model {

struct CommandOutput {
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;  // empty on the legacy shell
  std::optional<std::uint8_t> exit_status;

  // stderr trimmed if not empty, else stdout trimmed if not empty, else a
  // sentence about the exit status.
  std::string failure_detail() const;
};

struct PackageDetails {
  std::string package;
  std::optional<std::string> version_name;
  std::optional<std::uint64_t> version_code;
  std::optional<std::uint32_t> user_id;
  std::optional<std::string> first_install_time;
  std::optional<std::string> last_update_time;
  std::vector<std::string> apk_paths;  // never empty
};

}  // namespace keldaron::package::model

namespace keldaron::package {
using model::CommandOutput;
using model::PackageDetails;
}  // namespace keldaron::package
