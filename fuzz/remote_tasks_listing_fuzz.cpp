// What a host prints for remote_tasks.list is outside bytes: the split of
// the listing, the task reader and its checks must never misbehave, every
// task they accept must turn into a notification, and the pane-question
// tracker must stay within its bounds over any pane text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/core/remote_tasks/questions.hpp"

namespace {

namespace tasks = tarno::core::service::remote_tasks;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto listing = tasks::parse_listing(text, 0);
  if (listing) {
    if (listing->tasks.size() > tasks::kMostTasks) std::abort();
    for (const auto& task : listing->tasks) {
      if (!tasks::valid(task)) std::abort();
      auto again = tasks::read_task(tasks::to_json(task));
      if (!again || !(*again == task)) std::abort();
      const auto made = task.notification("host");
      if (!made.signal.import_id || made.signal.import_id->size() != 12 + 64) std::abort();
    }
  }
  // Any text as pane lines, twice, so that kept questions are exercised.
  tasks::MuxQuestions questions;
  for (int round = 0; round < 2; ++round) {
    std::vector<tasks::RemoteTask> list = listing ? listing->tasks : std::vector<tasks::RemoteTask>{};
    const std::size_t journal = list.size();
    auto gone = questions.update("host", list, text, 1);
    if (list.size() - journal > 2 * tasks::kMostPaneLines) std::abort();
    for (std::size_t i = journal; i < list.size(); ++i)
      if (!tasks::valid(list[i])) std::abort();
    if (round == 0 && !gone.empty()) std::abort();
  }
  return 0;
}
