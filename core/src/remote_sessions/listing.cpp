// Reading what hosts answer to the tmux and screen listings, and merging
// both into the inventory of a host.
#include <algorithm>
#include <unordered_map>

#include "remote_sessions/words.hpp"
#include "tarno/core/remote_sessions/mux.hpp"

namespace tarno::core::service::remote_sessions {

namespace {

constexpr std::string_view kScreenMarker = "\nTARNO_SCREEN_PROCESSES\n";

// tmux answers exit status 1 when no server runs, which is an empty list.
bool no_server(std::string_view error) {
  if (error.size() >= 21 && error.starts_with("no server running on ")) return true;
  if (error.size() >= 20 && error.starts_with("error connecting to ") &&
      error.find("(No such file or directory)") != std::string_view::npos)
    return true;
  return trim(error) == "no sessions";
}

}  // namespace

std::vector<std::string_view> listing_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<RemoteSession> parse_tmux(std::string_view line) {
  std::string_view fields[5];
  for (int i = 0; i < 4; ++i) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, bar);
    line.remove_prefix(bar + 1);
  }
  fields[4] = line;
  const auto pid = number<std::uint32_t>(fields[0]);
  if (!pid || !fields[1].starts_with('$') || !number<std::uint32_t>(fields[1].substr(1))) return std::nullopt;
  const auto created = number<std::uint64_t>(fields[2]);
  const auto clients = number<std::uint32_t>(fields[3]);
  if (!created || !clients || !usable_name(fields[4])) return std::nullopt;
  RemoteSession session;
  session.key = "tmux:" + std::to_string(*pid) + ":" + std::to_string(*created) + ":" + std::string(fields[1]);
  session.name = fields[4];
  session.handle = fields[1];
  session.attached = *clients != 0;
  session.backend = Backend::tmux;
  return session;
}

std::vector<RemoteSession> parse_screen(std::string_view list, std::string_view starts) {
  std::unordered_map<std::uint32_t, std::string> started;
  for (auto line : listing_lines(starts)) {
    const auto parts = words(trim(line));
    if (parts.size() < 2) continue;
    const auto pid = number<std::uint32_t>(parts[0]);
    if (!pid) continue;
    std::string when(parts[1]);
    for (std::size_t i = 2; i < parts.size(); ++i) {
      when += '_';
      when += parts[i];
    }
    started[*pid] = std::move(when);
  }
  std::vector<RemoteSession> sessions;
  for (auto line : listing_lines(list)) {
    if (!line.starts_with('\t') || line.size() <= 10) continue;
    const std::string_view state = line.substr(line.size() - 10);
    if (state != "(Detached)" && state != "(Attached)") continue;
    std::string_view socket = line.substr(1, line.size() - 11);
    socket = trim(socket.substr(0, socket.find('\t')));
    const auto dot = socket.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const auto pid = number<std::uint32_t>(socket.substr(0, dot));
    if (!pid) continue;
    const auto when = started.find(*pid);
    if (when == started.end()) continue;
    const std::string_view name = socket.substr(dot + 1);
    if (!usable_name(name)) continue;
    RemoteSession session;
    session.key = "screen:" + std::to_string(*pid) + ":" + when->second;
    session.name = name;
    session.handle = socket;
    session.attached = state == "(Attached)";
    session.backend = Backend::screen;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

Listing tmux_listing(std::string_view standard_output, std::string_view standard_error, std::uint32_t exit_status) {
  using Sessions = std::vector<RemoteSession>;
  if (exit_status == kNotInstalled) return std::optional<Sessions>();
  if (exit_status == 1) {
    if (no_server(standard_error)) return std::optional<Sessions>(Sessions{});
    return std::unexpected(query_failed());
  }
  if (exit_status != 0) return std::unexpected(query_failed());
  Sessions sessions;
  for (auto line : listing_lines(standard_output))
    if (auto session = parse_tmux(line)) sessions.push_back(std::move(*session));
  return std::optional<Sessions>(std::move(sessions));
}

Listing screen_listing(std::string_view standard_output, std::uint32_t exit_status) {
  using Sessions = std::vector<RemoteSession>;
  if (exit_status == 70) return std::unexpected(query_failed());
  if (exit_status == kNotInstalled) return std::optional<Sessions>();
  const auto marker = standard_output.find(kScreenMarker);
  if (marker == std::string_view::npos) return std::unexpected(query_failed());
  const std::string_view list = standard_output.substr(0, marker);
  if (list.find("Socket") == std::string_view::npos && list.find("socket") == std::string_view::npos &&
      list.find("No screen session found") == std::string_view::npos)
    return std::unexpected(query_failed());
  return std::optional<Sessions>(parse_screen(list, standard_output.substr(marker + kScreenMarker.size())));
}

std::expected<Inventory, protocol::RpcError> merge(Listing tmux, Listing screen) {
  Inventory inventory;
  auto take = [&inventory](Listing& listing) {
    auto& sessions = **listing;
    inventory.sessions.insert(inventory.sessions.end(), std::make_move_iterator(sessions.begin()),
                              std::make_move_iterator(sessions.end()));
  };
  if (tmux && *tmux) {
    take(tmux);
    inventory.create_backend = Backend::tmux;
    if (screen && *screen) take(screen);
    inventory.incomplete = !screen;
  } else if (tmux) {
    if (!screen) return std::unexpected(std::move(screen.error()));
    if (*screen) {
      take(screen);
      inventory.create_backend = Backend::screen;
    }
  } else {
    if (!screen || !*screen) return std::unexpected(std::move(tmux.error()));
    take(screen);
    inventory.incomplete = true;
  }
  inventory.available = inventory.create_backend.has_value();
  std::stable_sort(inventory.sessions.begin(), inventory.sessions.end(),
                   [](const RemoteSession& a, const RemoteSession& b) {
                     if (a.name != b.name) return a.name < b.name;
                     return a.key < b.key;
                   });
  return inventory;
}

const RemoteSession* find_key(const std::vector<RemoteSession>& sessions, std::string_view key) {
  for (const auto& session : sessions)
    if (session.key == key) return &session;
  return nullptr;
}

const RemoteSession* find_name(const std::vector<RemoteSession>& sessions, std::string_view name) {
  for (const auto& session : sessions)
    if (session.name == name) return &session;
  return nullptr;
}

std::string free_name(const std::vector<RemoteSession>& sessions) {
  std::set<std::string_view> names;
  for (const auto& session : sessions) names.insert(session.name);
  for (std::size_t n = 1;; ++n) {
    std::string candidate = "tarno-" + std::to_string(n);
    if (!names.contains(candidate)) return candidate;
  }
}

}  // namespace tarno::core::service::remote_sessions
