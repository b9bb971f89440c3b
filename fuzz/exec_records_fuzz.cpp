// The arguments of exec.start and the stored de-duplication records come
// from callers and from the store; no text may make their readers or the
// command-line builder misbehave, and what they accept must be written and
// read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/config/executable_command.hpp"
#include "tarno/core/service/executions.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/exec_start.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto read = tarno::json::read_text<T>(text);
  if (!read) return;
  auto again = tarno::json::read_text<T>(tarno::json::write(*read));
  if (!again || !(*again == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<tarno::core::service::executions::DedupeRecord>(text);
  round_trip<tarno::protocol::ExecStart>(text);
  if (auto start = tarno::json::read_text<tarno::protocol::ExecStart>(text)) {
    auto line = tarno::core::config::executable_command(start->command, start->cwd, start->env);
    if (line && !line->starts_with("cd -- '")) std::abort();
  }
  return 0;
}
