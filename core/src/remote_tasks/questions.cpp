// Codex pane lines into question and open-pane tasks.
#include "tarno/core/remote_tasks/questions.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "tarno/platform/random.hpp"

namespace tarno::core::service::remote_tasks {

namespace {

template <typename N>
std::optional<N> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  N n{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

template <typename N>
std::optional<N> marked(std::string_view text, char mark) {
  if (!text.starts_with(mark)) return std::nullopt;
  text.remove_prefix(1);
  // The "+" of a plain number is not part of a marked one.
  if (text.starts_with('+')) return std::nullopt;
  return number<N>(text);
}

bool same_place(const RemoteTask& task, std::string_view scope, std::string_view pane) {
  return task.scope == scope && task.pane == pane;
}

bool waits(const RemoteTask& task) { return task.state == "input_required" || task.state == "permission_required"; }

}  // namespace

std::optional<CodexPane> parse_pane_line(std::string_view line) {
  std::string_view fields[5];
  std::size_t count = 0;
  while (true) {
    const auto bar = line.find('|');
    if (count == 5) return std::nullopt;
    fields[count++] = line.substr(0, bar);
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  if (count != 5) return std::nullopt;
  auto pid = number<std::uint32_t>(fields[0]);
  auto created = number<std::uint64_t>(fields[1]);
  auto session = marked<std::uint32_t>(fields[2], '$');
  auto pane = marked<std::uint32_t>(fields[3], '%');
  if (!pid || !created || !session || !pane) return std::nullopt;
  CodexPane out{*pid, *created, *session, *pane, PaneStatus::open};
  if (fields[4] == "open") {
    out.status = PaneStatus::open;
  } else if (fields[4] == "working") {
    out.status = PaneStatus::working;
  } else if (fields[4] == "waiting") {
    out.status = PaneStatus::waiting;
  } else {
    return std::nullopt;
  }
  return out;
}

// Built by appending: GCC 12's optimizer misreads an inlined
// `"text" + std::string&&`.
std::pair<std::string, std::string> codex_pane(const CodexPane& pane) {
  std::string scope = "tmux:";
  scope += std::to_string(pane.server_pid);
  scope += ':';
  scope += std::to_string(pane.created);
  scope += ":$";
  scope += std::to_string(pane.session);
  std::string id = "%";
  id += std::to_string(pane.pane);
  return {std::move(scope), std::move(id)};
}

std::vector<RemoteTask> MuxQuestions::update(const std::string& host, std::vector<RemoteTask>& tasks,
                                             std::string_view panes, std::uint64_t now_seconds) {
  std::vector<RemoteTask> previous;
  if (auto found = hosts_.find(host); found != hosts_.end()) {
    previous = std::move(found->second);
    hosts_.erase(found);
  }
  const std::size_t journal = tasks.size();
  std::vector<RemoteTask> current;
  std::size_t lines = 0;
  while (!panes.empty() && lines < kMostPaneLines) {
    const auto newline = panes.find('\n');
    std::string_view line = panes.substr(0, newline);
    panes = newline == std::string_view::npos ? std::string_view{} : panes.substr(newline + 1);
    ++lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto pane = parse_pane_line(line);
    if (!pane) continue;
    const auto [scope, label] = codex_pane(*pane);
    const auto here = [&](const RemoteTask& task) { return same_place(task, scope, label); };
    const auto journal_end = tasks.begin() + static_cast<std::ptrdiff_t>(journal);
    if (pane->status == PaneStatus::waiting) {
      if (std::ranges::any_of(current, here)) continue;
      if (std::any_of(tasks.begin(), journal_end, [&](const RemoteTask& t) { return here(t) && waits(t); })) continue;
      if (auto kept = std::ranges::find_if(previous, here); kept != previous.end()) {
        current.push_back(std::move(*kept));
        previous.erase(kept);
        continue;
      }
      RemoteTask question;
      question.id = "codex-tmux:" + platform::uuid_v4_string();
      question.event_id = "action-required";
      question.scope = scope;
      question.pane = label;
      question.source = "codex";
      question.title = "Codex";
      question.state = "input_required";
      question.started = now_seconds;
      question.updated = now_seconds;
      current.push_back(std::move(question));
      continue;
    }
    const bool working = pane->status == PaneStatus::working;
    const bool known = std::any_of(tasks.begin(), journal_end, [&](const RemoteTask& t) {
      if (!here(t) || t.source != "codex") return false;
      return working ? t.state == "running" || waits(t) : t.state != "unknown";
    });
    if (known) continue;
    const std::string id = "codex-open:" + scope + ":" + label;
    // A pane listed twice is one task.
    if (std::any_of(journal_end, tasks.end(), [&](const RemoteTask& t) { return t.id == id; })) continue;
    RemoteTask open;
    open.id = id;
    open.scope = scope;
    open.pane = label;
    open.source = "codex";
    open.title = "Codex";
    open.state = working ? "running" : "idle";
    open.updated = now_seconds;
    tasks.push_back(std::move(open));
  }
  tasks.insert(tasks.end(), current.begin(), current.end());
  if (!current.empty()) hosts_.emplace(host, std::move(current));
  return previous;
}

std::vector<RemoteTask> MuxQuestions::current(const std::string& host) const {
  if (auto found = hosts_.find(host); found != hosts_.end()) return found->second;
  return {};
}

}  // namespace tarno::core::service::remote_tasks
