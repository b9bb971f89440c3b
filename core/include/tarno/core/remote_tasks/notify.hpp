#pragma once
// What a listing of a host's tasks does under the agent-question lock: the
// pane-question update, the notification of each gone question, and the
// notifications of the tasks the hub has not recorded yet.
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/remote_tasks/questions.hpp"

namespace tarno::core::notifications {
class NotificationHub;
}

namespace tarno::core::service::remote_tasks {

// Submits the notifications of `tasks` the hub has not recorded (or has
// marked "stale"); an end (session_end, interrupted) only for a task whose
// earlier notification still waits for the user. A hub failure is dropped.
void sync_task_notifications(notifications::NotificationHub& hub, const std::string& host,
                             const std::vector<RemoteTask>& tasks);

// Extends `tasks` with the host's pane tasks, reports each gone question
// once as session_end and synchronises the notifications, all under the
// state's lock. `hub` may be null (no notifications).
void record_listing(QuestionState& state, notifications::NotificationHub* hub, const std::string& host,
                    std::vector<RemoteTask>& tasks, std::string_view panes);

}  // namespace tarno::core::service::remote_tasks
