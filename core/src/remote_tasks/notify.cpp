// The notifications of a host's listed tasks.
#include "tarno/core/remote_tasks/notify.hpp"

#include <algorithm>
#include <mutex>

#include "tarno/core/notifications/hub.hpp"

namespace tarno::core::service::remote_tasks {

// Dated by the hub's clock, so that question times and notification times
// agree.
std::vector<RemoteTask> MuxQuestions::update(const std::string& host, std::vector<RemoteTask>& tasks,
                                             std::string_view panes) {
  return update(host, tasks, panes, notifications::now() / 1000);
}

void sync_task_notifications(notifications::NotificationHub& hub, const std::string& host,
                             const std::vector<RemoteTask>& tasks) {
  const auto page = hub.list(0, notifications::kMaxEvents);
  for (const RemoteTask& task : tasks) {
    TaskNotification made = task.notification(host);
    const std::string& kind = made.signal.kind;
    bool submit = true;
    if (kind == "session_end" || kind == "interrupted") {
      submit = std::ranges::any_of(page.events, [&](const auto& event) {
        return event.terminal_id == made.terminal_key && event.run_id == task.id && event.pending;
      });
    } else {
      submit = std::ranges::none_of(page.events, [&](const auto& event) {
        return event.id == made.signal.import_id && event.delivery != "stale";
      });
    }
    if (submit) hub.submit(made.terminal_key, host, std::move(made.signal));
  }
}

void record_listing(QuestionState& state, notifications::NotificationHub* hub, const std::string& host,
                    std::vector<RemoteTask>& tasks, std::string_view panes) {
  const std::lock_guard held(state.lock);
  auto gone = state.questions.update(host, tasks, panes);
  if (!hub) return;
  for (RemoteTask& question : gone) {
    question.state = "session_end";
    auto made = question.notification(host);
    hub->submit(made.terminal_key, host, std::move(made.signal));
  }
  sync_task_notifications(*hub, host, tasks);
}

}  // namespace tarno::core::service::remote_tasks
