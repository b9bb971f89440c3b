// An agent's file request arrives as JSON in the action's params, and a
// publication receipt is read back from the store, whose rows another
// build may have written. Whatever the text, the request reader either
// refuses it or gives a request that writes to the six members and reads
// back as the same request; the receipt reader refuses or gives a receipt
// that writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/core/agent_files/agent_files.hpp"

namespace af = tarno::core::agent_files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    if (auto request = af::read_file_request(value)) {
      const auto written = af::file_request_value(*request);
      if (written.size() != 6) std::abort();
      auto again = af::read_file_request(written);
      if (!again || !(*again == *request)) std::abort();
      (void)af::split_remote_file(request->name);
      (void)af::publication_fingerprint({request->target_id, request->name, request->request_id}, *request);
    }
  }
  if (auto receipt = af::read_publication(text)) {
    auto again = af::read_publication(af::write_publication(*receipt));
    if (!again || again->id != receipt->id || again->fingerprint != receipt->fingerprint ||
        again->completed != receipt->completed)
      std::abort();
  }
  return 0;
}
