// Agent file tickets and their actions (mcp.agent_files.*), and the
// desktop's agent_files.share.
//
// A ticket is issued to a grant for one PUT or GET on the loopback
// listener and is checked again against the store whenever work takes
// time: at activation, every 300 ms while bytes move (the watcher), before
// a publication and before an artifact is handed out. Issuing holds the
// map lock across the duplicate search, the receipt read and the insert,
// so one request id never yields two tickets.
#include "tarno/core/service/agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/config/ssh_import.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::mcp_files {

namespace asio = boost::asio;
namespace af = agent_files;
using protocol::Grant;
using protocol::HostProfile;
using protocol::RpcError;

// The same answer covers a malformed id, an unknown ticket, a wrong direction, a wrong token and
// another grant's ticket, so a caller cannot tell which of them applied.
RpcError unavailable() { return RpcError("not_found", "File transfer is unavailable or expired."); }
RpcError remote_error() { return RpcError("remote_file_error", "The SSH server did not complete the file operation."); }
RpcError denied() { return RpcError("permission_denied", "File transfer authorization is unavailable."); }
RpcError invalid(std::string message) { return RpcError("invalid_input", std::move(message)); }

namespace {

constexpr std::size_t kBrowsePage = 100;
constexpr std::size_t kPreviewPage = 20;

RpcError busy(std::string message) { return RpcError("busy", std::move(message)); }
RpcError request_conflict() { return RpcError("request_conflict", "The request ID is already in use."); }

// The port is asked for at each reply rather than kept in the ticket. None in any state but
// listening, and callers then refuse instead of handing out a ticket with no port to use.
std::optional<std::uint16_t> listening_port(const Core& core) {
  const auto status = core.mcp_http->get();
  if (status.state != mcp_http::McpHttpStatus::State::listening) return std::nullopt;
  return status.port;
}

// The hyphenated lower-case form of a UUID given in any form parse_uuid
// takes, or none.
std::optional<std::string> ticket_id(std::string_view text) {
  // Tickets are keyed by the text uuid_v4_string gave them, so an id from a caller has to be
  // brought to one spelling before agent_ticket looks it up.
  auto uuid = platform::parse_uuid(text);
  if (!uuid) return std::nullopt;
  return platform::format_uuid(*uuid);
}

// A UUID's 36 characters less its four hyphens leave 32. It serves as the ticket's data token,
// drawn separately from the ticket id, so knowing the id alone does not activate a ticket.
std::string simple_uuid() {
  std::string text = platform::uuid_v4_string();
  std::erase(text, '-');
  return text;
}

// A store error and a missing grant stay distinct: the first passes through failure(), the second
// is denied. A grant that is found goes through permissions::agent_grant, so callers here do not
// work from the raw stored record.
std::expected<Grant, RpcError> load_grant(Core& core, std::string_view id) {
  auto stored = core.store().get<Grant>("grants", id);
  if (!stored) return std::unexpected(failure(stored.error()));
  if (!*stored) return std::unexpected(denied());
  return permissions::agent_grant(std::move(**stored));
}

// offset: a non-negative integer, else 0; at most `total`.
std::size_t page_offset(const json::Value& params, std::size_t total) {
  const auto& given = dispatch::member(params, "offset");
  std::uint64_t offset = given.is_number_unsigned() ? given.get<std::uint64_t>() : 0;
  // The clamp lets callers compute entries.size() - offset without wrapping round. With 120
  // entries, an offset of 500 becomes 120 and gives an empty last page.
  return static_cast<std::size_t>(std::min<std::uint64_t>(offset, total));
}

// next_offset is null once the page reaches the end. For 250 entries in pages of 100, offset 0
// gives 100, offset 100 gives 200, and offset 200 holds 50 items, where 250 < 250 fails and gives
// null.
json::Value page(json::Value items, std::size_t offset, std::size_t size, std::size_t total) {
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  out["next_offset"] = offset + size < total ? json::Value(offset + size) : json::Value(nullptr);
  return out;
}

// Rechecks one active ticket until its work ends. It holds Core only weakly while it sleeps,
// locking it for the check and letting go before the next wait, so an idle watcher does not keep
// Core alive.
asio::awaitable<void> watch(std::weak_ptr<Core> weak, std::shared_ptr<Ticket> ticket) {
  for (;;) {
    auto waited_op = kernel::with_timeout(af::kRecheck, ticket->cancel.cancelled());
    auto waited = co_await std::move(waited_op);
    // A result here means the cancel signal came first, so there is nothing left to watch. Running
    // into the timeout is the ordinary case and leads on to the recheck.
    if (waited) co_return;
    const auto state = ticket->current();
    // The watcher is not told when the work finishes; it notices at its next wake that the state
    // has moved on and ends itself.
    if (state != af::State::running && state != af::State::publishing) co_return;
    auto core = weak.lock();
    if (!core) {
      ticket->cancel.cancel();
      co_return;
    }
    auto checking = blocking::database([core, ticket] { return check_agent_file(*core, *ticket); });
    auto checked = co_await std::move(checking);
    core.reset();
    if (!checked) {
      // Any error stops the work, a failed store read as much as a refusal: authorization that
      // cannot be confirmed counts as withdrawn.
      ticket->cancel.cancel();
      co_return;
    }
  }
}

// Waits for the ticket's remaining time or its cancellation, whichever comes first. Both end the
// same way, so the result of the wait is ignored and the ticket's hold on the artifact is
// released.
asio::awaitable<void> expire(std::shared_ptr<Ticket> ticket, af::Clock::duration left) {
  auto awaited_op = kernel::with_timeout(left, ticket->cancel.cancelled());
  co_await std::move(awaited_op);
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // artifact is torn down with the ticket's mutex already free. A reader with its own shared_ptr
  // keeps the artifact alive until it is done.
  std::shared_ptr<af::AgentArtifact> dropped;
  std::lock_guard lock(ticket->mutex);
  dropped = std::move(ticket->artifact);
}

}  // namespace

// ---- Checks ----

std::expected<std::string, RpcError> agent_file_route(Core& core, std::string_view host_id) {
  auto host = core.store().get<HostProfile>("hosts", host_id);
  if (!host || !*host) return std::unexpected(denied());
  auto context = file_access::transfer_source_context(core, host_id);
  if (!context) return std::unexpected(std::move(context.error()));
  // The route is everything after the first colon, so a context of "a:b:c" gives "b:c". Tickets
  // store this text at issue and check_agent_file compares it later; changing how it is cut would
  // affect both sides.
  const auto colon = context->find(':');
  if (colon == std::string::npos) return std::unexpected(denied());
  return context->substr(colon + 1);
}

// Checks a grant's right to a host and directory and records the route as it is now. "local" is
// refused even if the grant would allow it, and permission is settled before the directory is
// looked at. Both issuing and browsing come through here.
std::expected<RemoteFileTarget, RpcError> agent_file_target(Core& core, const Grant& grant, std::string_view host_id,
                                                            std::string_view dir, std::string_view capability) {
  if (host_id == "local" || !permissions::allows_host(grant, host_id) ||
      !permissions::has_capability(grant, capability))
    return std::unexpected(denied());
  if (!af::directory(dir)) return std::unexpected(invalid("Supply an absolute remote directory."));
  auto route = agent_file_route(core, host_id);
  if (!route) return std::unexpected(std::move(route.error()));
  return RemoteFileTarget{std::string(host_id), std::string(dir), std::move(*route)};
}

// Reads the listener setting, the grant and the route afresh on every call, so a change made after
// issuing takes effect at the next check. It blocks on the store, which is why the coroutines here
// run it through blocking::database. The cheap tests on cancellation and expiry come first, and a
// ticket is already out at the exact instant of expires_at.
std::expected<void, RpcError> check_agent_file(Core& core, const Ticket& ticket) {
  if (ticket.cancel.is_cancelled() || core.agent_files->now() >= ticket.expires_at) return std::unexpected(denied());
  auto enabled = core.mcp_http_enabled();
  if (!enabled) return std::unexpected(failure(enabled.error()));
  if (!*enabled) return std::unexpected(denied());
  auto grant = load_grant(core, ticket.owner);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // The hash was copied at issue, so giving the grant a new token ends the tickets issued under
  // the old one, even though the grant id is unchanged.
  if (grant->token_hash != ticket.owner_token_hash) return std::unexpected(denied());
  // Without a remote target the ticket is either a desktop share or a staged upload. A share was
  // chosen by the desktop and needs only a valid grant; a staged upload must still be of a kind
  // the grant allows.
  if (!ticket.target) {
    if (ticket.shared) return {};
    if (!af::artifact_limit(ticket.request.target_id, *grant)) return std::unexpected(denied());
    return {};
  }
  const auto& target = *ticket.target;
  if (target.host_id == "local" || !permissions::allows_host(*grant, target.host_id) ||
      !permissions::has_capability(*grant, ticket.download ? "sftp.read" : "sftp.write"))
    return std::unexpected(denied());
  auto route = agent_file_route(core, target.host_id);
  if (!route) return std::unexpected(std::move(route.error()));
  // The host id may be the same while the host is now reached differently. The ticket was granted
  // for the old route, so a difference ends it rather than sending bytes elsewhere.
  if (*route != target.route) return std::unexpected(denied());
  return {};
}

// ---- Issuing ----

Result prepare_agent_file(Core& core, const FileRequest& request, bool download, bool stage, const Grant& grant) {
  std::uint64_t limit = af::kRemoteLimit;
  // For a staged upload target_id names a kind of artifact, not a host. No limit for that kind
  // under this grant means the kind is not allowed.
  if (stage) {
    auto allowed = af::artifact_limit(request.target_id, grant);
    if (!allowed) return std::unexpected(denied());
    limit = *allowed;
  }
  const char* kShape = "Supply a request ID. Uploads require size and a lowercase SHA-256 digest.";
  // A download may carry no size, digest or overwrite flag, while an upload needs both size and
  // digest. The size is tested for presence and not for being nonzero, so an empty file with its
  // digest passes.
  const bool shape = download
                         ? !request.size && !request.sha256 && !request.overwrite
                         : request.size && *request.size <= limit && request.sha256 && af::sha256_text(*request.sha256);
  if (!shape || !af::request_id(request.request_id)) return std::unexpected(invalid(kShape));

  std::optional<RemoteFileTarget> target;
  // Only the directory goes into the target, since that is what is authorized; the full path stays
  // in the request. A staged artifact has no remote place, so its name must be a bare file name
  // and overwriting has no meaning.
  if (!stage) {
    auto split = af::split_remote_file(request.name);
    if (!split) return std::unexpected(invalid("Supply an absolute remote file path."));
    auto made = agent_file_target(core, grant, request.target_id, split->first, download ? "sftp.read" : "sftp.write");
    if (!made) return std::unexpected(std::move(made.error()));
    target = std::move(*made);
  } else if (request.overwrite || !af::file_name(request.name)) {
    return std::unexpected(invalid("Supply a file name for the staged artifact."));
  }

  const auto port = listening_port(core);
  if (!port) return std::unexpected(RpcError("mcp_unavailable", "The Agent file listener is unavailable."));

  auto& registry = *core.agent_files;
  const auto now = registry.now();
  std::lock_guard lock(registry.tickets_mutex);
  // Pruning comes before the search so that whatever it removes no longer holds a request id or
  // takes up a slot in the limits below.
  registry.prune_locked(now);
  std::size_t owned = 0;
  for (const auto& [id, ticket] : registry.tickets) {
    if (ticket->owner != grant.id) continue;
    ++owned;
    if (ticket->request.request_id != request.request_id) continue;
    // A repeated request gets its existing ticket back, which makes a retry harmless; expires_at
    // is not extended. The same request id with anything changed, say size 10 first and 11 later,
    // is a conflict.
    if (ticket->request == request && ticket->download == download && ticket->target == target && !ticket->shared)
      return ticket->result(true, *port, now);
    return std::unexpected(request_conflict());
  }
  // A stored receipt can answer a repeated upload after its ticket is gone, so the same file is
  // not published twice. Only remote uploads are looked up, and for these target is set. The
  // fingerprint ties the receipt to this target and request, so reusing the id for another upload
  // is a conflict.
  if (!download && !stage) {
    auto stored = core.store().get_text(af::kPublications, af::publication_key(grant.id, request));
    if (!stored) return std::unexpected(failure(stored.error()));
    if (*stored) {
      auto receipt = af::read_publication(**stored);
      if (!receipt || receipt->fingerprint != af::publication_fingerprint(*target, request))
        return std::unexpected(request_conflict());
      json::Value out = json::Value::object();
      out["id"] = receipt->id;
      // A receipt that was never marked completed cannot tell whether the publication took effect,
      // so the reply says so instead of claiming success or issuing a new ticket.
      out["state"] = receipt->completed ? "completed" : "outcome_unknown";
      return out;
    }
  }
  // Tested after the duplicate and receipt lookups, so a retry is still answered when the table is
  // full and only a new ticket is refused.
  if (registry.tickets.size() >= af::kMaxTickets || owned >= af::kMaxGrantTickets)
    return std::unexpected(busy("The Agent has reached its file ticket limit."));

  auto ticket = std::make_shared<Ticket>();
  ticket->request = request;
  ticket->data_token = simple_uuid();
  ticket->owner = grant.id;
  ticket->owner_token_hash = grant.token_hash;
  // Moved only here because the duplicate search and the fingerprint above still read it.
  ticket->target = std::move(target);
  ticket->expires_at = now + af::kTicketLife;
  // A child token lets this ticket be cancelled on its own, while cancelling Core's token reaches
  // every ticket.
  ticket->cancel = core.cancel().child();
  ticket->id = platform::uuid_v4_string();
  ticket->download = download;
  registry.tickets.emplace(ticket->id, ticket);
  return ticket->result(true, *port, now);
}

std::shared_ptr<Ticket> agent_ticket(Core& core, std::string_view id) { return core.agent_files->live(id); }

// Turns a ready ticket into a running one, once. Identity is checked first, then authorization
// against the store, then a stream slot is taken and last the state changes. With the slot taken
// before the state, a busy refusal leaves the ticket ready for another try.
asio::awaitable<std::expected<Active, RpcError>> activate_agent_file(std::shared_ptr<Core> core, std::string id,
                                                                     std::string token, bool download) {
  auto canonical = ticket_id(id);
  if (!canonical) co_return std::unexpected(unavailable());
  auto ticket = agent_ticket(*core, *canonical);
  if (!ticket || ticket->download != download || !af::same_secret(token, ticket->data_token))
    co_return std::unexpected(unavailable());
  auto checking = blocking::database([core, ticket] { return check_agent_file(*core, *ticket); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  auto permit = core->agent_files->streams->try_acquire();
  if (!permit) co_return std::unexpected(busy("File service is busy."));
  {
    // The test and the change share one lock, so of two requests arriving together just one finds
    // the ticket ready. The loser's permit is given back as it returns.
    std::lock_guard lock(ticket->mutex);
    if (ticket->state != af::State::ready)
      co_return std::unexpected(RpcError("request_conflict", "This file ticket has already been used."));
    ticket->state = af::State::running;
  }
  // Started only after the state is running, because the watcher quits on finding any state other
  // than running or publishing.
  core->tasks().spawn(watch(core, ticket));
  // The permit travels with the ticket in Active, so the stream slot stays taken for as long as
  // the holder keeps it.
  co_return Active(std::move(ticket), std::move(*permit));
}

// Frees the artifact on time even if no later request comes along to prune the registry. A ticket
// already past its expiry gets a wait of zero instead of a negative one.
void expire_agent_artifact(Core& core, std::shared_ptr<Ticket> ticket) {
  const auto now = core.agent_files->now();
  const auto left = ticket->expires_at > now ? ticket->expires_at - now : af::Clock::duration::zero();
  core.tasks().spawn(expire(std::move(ticket), left));
}

// Finds a staged upload for a later action. Remote tickets, shares, other grants' tickets and
// other kinds are all refused alike. It reads the store, so call it from a database worker. The
// returned pointer keeps the artifact usable even if the ticket drops its own reference meanwhile.
std::expected<std::shared_ptr<af::AgentArtifact>, RpcError> agent_artifact(Core& core, std::string_view id,
                                                                           std::string_view kind, const Grant& grant) {
  auto canonical = ticket_id(id);
  if (!canonical) return std::unexpected(unavailable());
  auto ticket = agent_ticket(core, *canonical);
  if (!ticket || ticket->owner != grant.id || ticket->target || ticket->shared || ticket->request.target_id != kind)
    return std::unexpected(unavailable());
  if (auto checked = check_agent_file(core, *ticket); !checked) return std::unexpected(std::move(checked.error()));
  auto artifact = ticket->current_artifact();
  if (!artifact) return std::unexpected(unavailable());
  return artifact;
}

// ---- Actions ----

namespace {

// The ticket of `id` that `grant` owns.
std::expected<std::shared_ptr<Ticket>, RpcError> owned_ticket(Core& core, const json::Value& params,
                                                              const Grant& grant) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto canonical = ticket_id(*id);
  if (!canonical) return std::unexpected(unavailable());
  auto ticket = agent_ticket(core, *canonical);
  if (!ticket || ticket->owner != grant.id) return std::unexpected(unavailable());
  return ticket;
}

Result shared_list(Core& core, const Grant& grant) {
  auto& registry = *core.agent_files;
  const auto now = registry.now();
  json::Value items = json::Value::array();
  std::lock_guard lock(registry.tickets_mutex);
  for (const auto& [id, ticket] : registry.tickets) {
    if (!ticket->shared || ticket->owner != grant.id || now >= ticket->expires_at) continue;
    // A share that has been activated is no longer ready and leaves the list. The list reads
    // memory only; the check against the store happens when shared_download is called.
    if (ticket->current() != af::State::ready) continue;
    json::Value item = json::Value::object();
    item["id"] = ticket->id;
    item["name"] = ticket->request.name;
    item["size"] = ticket->request.size ? json::Value(*ticket->request.size) : json::Value(nullptr);
    items.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  return out;
}

// The ticket was already issued when the desktop shared the file; this only gives the agent what
// it needs to fetch it. Nothing changes state here, so it may be asked for again, and activation
// is what uses the ticket up.
Result shared_download(Core& core, const json::Value& params, const Grant& grant) {
  auto ticket = owned_ticket(core, params, grant);
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  if (!(*ticket)->shared) return std::unexpected(unavailable());
  if (auto checked = check_agent_file(core, **ticket); !checked) return std::unexpected(std::move(checked.error()));
  const auto port = listening_port(core);
  if (!port) return std::unexpected(unavailable());
  return (*ticket)->result(true, *port, core.agent_files->now());
}

// The flags come from the grant, so they are the same for every host in the list. No route is
// resolved here, and agent_file_target may still refuse a host that is listed.
Result targets(Core& core, const Grant& grant) {
  const bool read = permissions::has_capability(grant, "sftp.read");
  const bool write = permissions::has_capability(grant, "sftp.write");
  if (!read && !write) return std::unexpected(denied());
  auto hosts = core.store().list<HostProfile>("hosts");
  if (!hosts) return std::unexpected(failure(hosts.error()));
  json::Value items = json::Value::array();
  for (const auto& host : *hosts) {
    if (!permissions::allows_host(grant, host.id)) continue;
    json::Value item = json::Value::object();
    item["id"] = host.id;
    item["name"] = host.name;
    item["upload"] = write;
    item["overwrite"] = write;
    item["download"] = read;
    item["browse"] = read;
    items.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  return out;
}

Result status_or_cancel(Core& core, const json::Value& params, const Grant& grant, bool cancel) {
  auto ticket = owned_ticket(core, params, grant);
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  auto& t = **ticket;
  if (cancel) {
    std::lock_guard lock(t.mutex);
    // A completed staged upload still holds its artifact, so it can be cancelled: the signal wakes
    // a pending expire(), which lets the artifact go. Other completed tickets keep their state,
    // and so does one that is publishing, since its change may already be reaching the server.
    const bool staged = t.state == af::State::completed && !t.target && !t.shared;
    if (t.state == af::State::ready || t.state == af::State::running || staged) {
      t.cancel.cancel();
      t.state = af::State::cancelled;
    }
  }
  // No port is looked up, so status and cancel also answer while the listener is down.
  return t.result(false, 0, core.agent_files->now());
}

asio::awaitable<Result> preview(std::shared_ptr<Core> core, json::Value params, Grant grant) {
  auto id = service::string(params, "artifact_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto finding = blocking::database(
      [core, id = std::string(*id), grant] { return agent_artifact(*core, id, "ssh_config", grant); });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(failure(found.error()));
  auto artifact = std::move(*found);
  // The lambda holds its own reference to the artifact, so the descriptor stays open even if the
  // ticket expires during the read.
  auto reading = blocking::run([artifact]() -> std::expected<std::string, protocol::Error> {
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
      // Reading at an explicit offset leaves the descriptor's own position alone, so previews
      // running at the same time do not disturb each other.
      const ssize_t n = ::pread(artifact->fd, buffer, sizeof buffer, at);
      if (n < 0) return std::unexpected(protocol::Error(std::strerror(errno)));
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  });
  auto text = co_await std::move(reading);
  if (!text || !text::utf8::valid(*text))
    co_return std::unexpected(invalid("The uploaded SSH configuration must be UTF-8."));
  // Nothing is kept between pages: each call reads and parses the whole artifact, and offset
  // counts parsed entries. With 45 entries the pages hold 20, 20 and 5.
  const auto entries = config::parse_ssh_config(*text);
  const std::size_t offset = page_offset(params, entries.size());
  const std::size_t size = std::min(kPreviewPage, entries.size() - offset);
  json::Value items = json::Value::array();
  for (std::size_t i = offset; i < offset + size; ++i) {
    const auto& entry = entries[i];
    json::Value item = json::Value::object();
    item["name"] = entry.host.name;
    item["address"] = entry.host.address;
    item["username"] = entry.host.username;
    item["port"] = entry.host.port;
    item["issues"] = entry.issues;
    items.push_back(std::move(item));
  }
  co_return page(std::move(items), offset, size, entries.size());
}

asio::awaitable<Result> browse(std::shared_ptr<Core> core, json::Value params, Grant grant) {
  auto target_id = service::string(params, "target_id");
  if (!target_id) co_return std::unexpected(std::move(target_id.error()));
  auto path = service::string(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto making = blocking::database([core, grant, host = std::string(*target_id), dir = std::string(*path)] {
    return agent_file_target(*core, grant, host, dir, "sftp.read");
  });
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(failure(made.error()));
  // Browsing draws on the same slots as file streams and holds one until the reply is built, so it
  // also counts as load while the server is being asked.
  auto permit = core->agent_files->streams->try_acquire();
  if (!permit) co_return std::unexpected(busy("File service is busy."));
  auto resolving = agent_remote_directory(*core, std::move(*made));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto listing = resolved->first.list(resolved->second);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(remote_error());
  std::vector<protocol::FileEntry> entries;
  // Names that file_name refuses are left out before paging, so offset and next_offset count only
  // entries the agent can see.
  for (auto& entry : *listed)
    if (af::file_name(entry.name)) entries.push_back(std::move(entry));
  // Each page lists the directory again and SFTP promises no order, so sorting by name is what
  // makes an offset mean the same place from one call to the next.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::size_t offset = page_offset(params, entries.size());
  const std::size_t size = std::min(kBrowsePage, entries.size() - offset);
  json::Value items = json::Value::array();
  for (std::size_t i = offset; i < offset + size; ++i) {
    json::Value item = json::Value::object();
    item["name"] = entries[i].name;
    item["size"] = entries[i].size;
    item["is_directory"] = entries[i].is_dir;
    item["is_symlink"] = entries[i].is_symlink;
    items.push_back(std::move(item));
  }
  co_return page(std::move(items), offset, size, entries.size());
}

}  // namespace

// Routes one action name to its handler. Work that reads the store is moved to a database worker;
// shared, status and cancel touch only tickets in memory and run directly.
asio::awaitable<Result> agent_file_command(std::shared_ptr<Core> core, std::string action, json::Value params,
                                           Grant grant) {
  if (action == "stage" || action == "upload" || action == "download") {
    auto request = af::read_file_request(params);
    if (!request) co_return std::unexpected(invalid("Invalid file request."));
    // "stage" and "upload" both arrive with download false; stage alone tells a local artifact
    // from a remote file. The two flags are never both true here.
    auto preparing = blocking::database([core, request = std::move(*request), download = action == "download",
                                         stage = action == "stage",
                                         grant] { return prepare_agent_file(*core, request, download, stage, grant); });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(failure(prepared.error()));
    co_return std::move(*prepared);
  }
  if (action == "shared") co_return shared_list(*core, grant);
  if (action == "status" || action == "cancel") co_return status_or_cancel(*core, params, grant, action == "cancel");
  if (action == "shared_download" || action == "targets") {
    auto running = blocking::database([core, params, grant, action] {
      return action == "targets" ? targets(*core, grant) : shared_download(*core, params, grant);
    });
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(failure(ran.error()));
    co_return std::move(*ran);
  }
  if (action == "preview_ssh_config" || action == "browse") {
    auto running = action == "browse" ? browse(core, std::move(params), std::move(grant))
                                      : preview(core, std::move(params), std::move(grant));
    auto answer = co_await std::move(running);
    co_return answer;
  }
  co_return std::unexpected(RpcError("unknown_action", "Unknown Agent file action."));
}

// ---- Sharing ----

namespace {

// Two raw descriptors on their way out of the worker: source is the user's file, and path and fd
// belong to the new copy. The copy passes to an AgentArtifact, while source is closed by the
// copying step.
struct Staged {
  int source = -1;
  std::filesystem::path path;
  int fd = -1;
};

}  // namespace

// Offers a desktop file to one grant by copying it first, so later edits to the original do not
// reach the agent. The ticket enters the registry only after the copy is complete, hashed and
// checked, so an agent never sees a partial share.
asio::awaitable<Result> share_agent_file(std::shared_ptr<Core> core, json::Value params) {
  auto grant_id = service::string(params, "grant_id");
  if (!grant_id) co_return std::unexpected(std::move(grant_id.error()));
  // An early check that spares copying for a grant that is missing or while the listener is
  // switched off. It is repeated in full after the copy, because copying takes time.
  auto loading = blocking::database([core, id = std::string(*grant_id)]() -> std::expected<Grant, RpcError> {
    auto grant = load_grant(*core, id);
    if (!grant) return grant;
    auto enabled = core->mcp_http_enabled();
    if (!enabled) return std::unexpected(failure(enabled.error()));
    if (!*enabled) return std::unexpected(denied());
    return grant;
  });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(failure(loaded.error()));
  const Grant grant = std::move(*loaded);

  auto path = service::string(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string source_path(*path);
  const auto slash = source_path.rfind('/');
  // "/home/notes.txt" gives "notes.txt", and a path without a slash is taken whole. The agent is
  // shown this name and not the directory.
  const std::string name = slash == std::string::npos ? source_path : source_path.substr(slash + 1);
  if (!text::utf8::valid(name) || !af::file_name(name))
    co_return std::unexpected(invalid("Select a regular file with a valid name."));

  // The permit moves into the artifact below, so the slot stays taken as long as the shared copy
  // exists, not just while it is being made.
  auto permit = core->agent_files->artifacts->try_acquire();
  if (!permit) co_return std::unexpected(busy("The shared file limit was reached."));

  const auto dir = core->data_dir() / af::kArtifactDirectory;
  auto opening = blocking::run([source_path, dir]() -> std::expected<Staged, protocol::Error> {
    auto source = files::open_transfer_file(source_path, false);
    if (!source) return std::unexpected(std::move(source.error()));
    auto staged = af::create_staged(dir, "agent-share-", "");
    if (!staged) {
      ::close(*source);
      return std::unexpected(std::move(staged.error()));
    }
    return Staged{*source, std::move(staged->first), staged->second};
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(failure(opened.error()));
  auto artifact = std::make_shared<af::AgentArtifact>(std::move(*permit), opened->path, opened->fd);
  const int source = opened->source;

  // Copies in 64 KiB pieces, one pool hop each, hashing as it goes.
  struct Copied {
    std::uint64_t count = 0;
    std::uint64_t length = 0;
    std::string digest;
    bool over = false;
  };
  // The lambda takes only the descriptor number; the artifact that owns it lives in this coroutine
  // across the wait. Every way out of the lambda closes source.
  auto copying = blocking::run([source, fd = artifact->fd]() -> std::expected<Copied, protocol::Error> {
    struct stat st {};
    if (::fstat(source, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(source);
      return std::unexpected(protocol::Error(std::strerror(code)));
    }
    Copied out;
    out.length = static_cast<std::uint64_t>(st.st_size);
    // The size at the start is a ceiling as well as the expected length. A file of 100 bytes that
    // grows to 120 goes over it, and the loop stops instead of following a file that keeps
    // growing.
    const std::uint64_t limit = std::min<std::uint64_t>(out.length, af::kShareLimit);
    af::Sha256 digest;
    std::vector<char> buffer(af::kCopyBuffer);
    for (;;) {
      const ssize_t n = ::read(source, buffer.data(), buffer.size());
      if (n < 0) {
        const int code = errno;
        ::close(source);
        return std::unexpected(protocol::Error(std::strerror(code)));
      }
      if (n == 0) break;
      out.count += static_cast<std::uint64_t>(n);
      // Tested before hashing and writing, so the piece that crosses the limit never reaches the
      // copy.
      if (out.count > limit) {
        out.over = true;
        break;
      }
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) {
        const int code = errno;
        ::close(source);
        return std::unexpected(protocol::Error(std::strerror(code)));
      }
    }
    ::close(source);
    out.digest = digest.hex();
    return out;
  });
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(failure(copied.error()));
  if (copied->over) {
    // Going past the fixed share limit is a size error; going past only the starting size means
    // the file grew under the copy.
    co_return std::unexpected(copied->count > af::kShareLimit
                                  ? RpcError("size_limit", "The file exceeds the authorized size.")
                                  : RpcError("source_changed", "The selected file changed while sharing."));
  }
  // Catches the opposite case, a file that shrank: 100 bytes expected and 80 read.
  if (copied->count != copied->length)
    co_return std::unexpected(RpcError("source_changed", "The selected file changed while sharing."));

  auto& registry = *core->agent_files;
  auto ticket = std::make_shared<Ticket>();
  ticket->id = platform::uuid_v4_string();
  ticket->data_token = simple_uuid();
  ticket->owner = grant.id;
  ticket->owner_token_hash = grant.token_hash;
  // Size and digest describe the bytes actually copied, which are the ones the agent will receive.
  ticket->request = FileRequest{"", name, ticket->id, copied->count, copied->digest, false};
  ticket->shared = true;
  // From the agent's side a share is a download, and activate_agent_file refuses a ticket whose
  // direction does not match.
  ticket->download = true;
  // The life starts after the copy, so a slow copy does not shorten the time left to fetch it.
  ticket->expires_at = registry.now() + af::kTicketLife;
  ticket->cancel = core->cancel().child();
  ticket->artifact = std::move(artifact);
  // The grant may have been revoked or given a new token during the copy. The ticket is not yet in
  // the registry, so a refusal here needs nothing undone.
  auto checking = blocking::database([core, ticket] { return check_agent_file(*core, *ticket); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  {
    std::lock_guard lock(registry.tickets_mutex);
    registry.prune_locked(registry.now());
    if (registry.tickets.size() >= af::kMaxTickets)
      co_return std::unexpected(busy("The Agent file ticket limit was reached."));
    registry.tickets.emplace(ticket->id, ticket);
  }
  // Started only once the ticket is registered; if it was refused, the artifact goes with its last
  // reference and needs no timer.
  expire_agent_artifact(*core, ticket);
  json::Value out = json::Value::object();
  // The reply leaves out the data token. The agent obtains access through shared_download under
  // its own grant.
  out["id"] = ticket->id;
  out["size"] = copied->count;
  co_return out;
}

}  // namespace tarno::core::service::mcp_files

namespace tarno::core::service {

// A Core may have no file registry, and then there are no tickets to revoke.
void revoke_agent_files(Core& core, std::string_view grant_id) {
  if (core.agent_files) core.agent_files->revoke(grant_id);
}

}  // namespace tarno::core::service

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
using protocol::RpcError;

// Open to every caller so that the desktop, which never reaches this
// family, finds the name unknown rather than refused.
asio::awaitable<Result> agent_files_action(Call call) {
  if (!call.grant())
    co_return std::unexpected(
        RpcError::localized("method_not_found", "core.unknown.operation.method.c1866941", {call.method}));
  // "mcp.agent_files.stage" becomes "stage". The prefix entry in kMethods is what ensures the name
  // is long enough for this cut.
  std::string action = call.method.substr(std::string_view("mcp.agent_files.").size());
  auto core = call.core->shared_from_this();
  auto running =
      mcp_files::agent_file_command(std::move(core), std::move(action), std::move(call.params), *call.grant());
  auto answer = co_await std::move(running);
  co_return answer;
}

asio::awaitable<Result> share(Call call) {
  auto core = call.core->shared_from_this();
  auto running = mcp_files::share_agent_file(std::move(core), std::move(call.params));
  auto answer = co_await std::move(running);
  co_return answer;
}

// The first entry takes every name under its prefix and leaves unknown actions to
// agent_file_command; the second matches one exact name. "agent_files.share" does not begin with
// "mcp.", so the two cannot overlap.
constexpr Method kMethods[] = {
    async_prefix_method<agent_files_action>("mcp.agent_files.", Access::open),
    async_method<share>("agent_files.share", Access::admin),
};

}  // namespace

std::span<const Method> mcp_agent_files_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
