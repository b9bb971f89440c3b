#pragma once
// The Codex panes of a host's listing: each pane line is a tmux pane whose
// foreground program is Codex, with a status read from its title. A waiting
// pane the journal does not know about becomes a question task that keeps
// its id from listing to listing until the pane stops waiting; a working or
// open pane the journal knows nothing of becomes an open-pane task, made
// afresh each time.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/core/remote_tasks/remote_task.hpp"

namespace tarno::core::service::remote_tasks {

inline constexpr std::size_t kMostPaneLines = 128;

enum class PaneStatus { open, working, waiting };

struct CodexPane {
  std::uint32_t server_pid = 0;
  std::uint64_t created = 0;
  std::uint32_t session = 0;
  std::uint32_t pane = 0;
  PaneStatus status = PaneStatus::open;
};

// Five fields joined by "|": pid, creation time, "$" id, "%" id, status.
std::optional<CodexPane> parse_pane_line(std::string_view line);
// The pane's scope ("tmux:<pid>:<created>:$<id>") and label ("%<id>").
std::pair<std::string, std::string> codex_pane(const CodexPane& pane);

class MuxQuestions {
 public:
  // Adds the open-pane tasks and then the current question tasks of `host`
  // to `tasks` (its journal tasks) and answers the questions of the
  // previous listing that are gone. `now_seconds` dates new tasks.
  std::vector<RemoteTask> update(const std::string& host, std::vector<RemoteTask>& tasks, std::string_view panes,
                                 std::uint64_t now_seconds);
  std::vector<RemoteTask> update(const std::string& host, std::vector<RemoteTask>& tasks, std::string_view panes);

  // The host's current questions (none: empty).
  std::vector<RemoteTask> current(const std::string& host) const;

 private:
  std::map<std::string, std::vector<RemoteTask>, std::less<>> hosts_;
};

// The core's question map and the lock that makes one listing's update,
// its notifications and their synchronisation one step.
struct QuestionState {
  std::mutex lock;
  MuxQuestions questions;
};

}  // namespace tarno::core::service::remote_tasks
