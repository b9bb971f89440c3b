// Device output read by the package manager: `pm path`, `dumpsys package`,
// install-create replies, success lines and the legacy exit marker.
#include "keldaron/package/parse.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::package::parse;
  const std::string text = lossy_utf8(std::span(data, size));
  if (lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) != text) std::abort();
  if (auto paths = parse_apk_paths(text)) {
    for (const auto& p : *paths)
      if (p.empty()) std::abort();
  }
  const auto details = parse_package_details("com.example", text, {"/a.apk"});
  if (details.version_name && details.version_name->empty()) std::abort();
  if (auto id = parse_install_session_id(text); id && *id == 0) std::abort();
  keldaron::package::CommandOutput output{text, text.substr(0, text.size() / 2), std::nullopt};
  (void)expect_success(output, "label");
  (void)expect_session_success(output, "label");
  (void)output.failure_detail();
  const auto marker = legacy_exit_marker(1);
  const std::size_t before = output.stdout_text.size();
  if (auto code = parse_legacy_exit_code(output, marker)) {
    if (output.stdout_text.size() >= before) std::abort();
  } else if (output.stdout_text.size() != before) {
    std::abort();  // a refused response is left as it was
  }
  (void)trim(text);
  return 0;
}
