// The desktop's document drafts for an agent: listed, read in bounded UTF-8
// ranges, created, updated and deleted, never saved to their source file.
// Every draft is bound to the grant twice: by the capability on its target
// and by the grant's roots, under which its path must lie.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/mcp/desktop.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/storage/drafts.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::service::mcp_desktop {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::member;
using dispatch::Result;
using json::Value;
using protocol::RpcError;

namespace {

// A UTF-8 character takes at most four bytes, so a range of four has room for one whole character.
// With a smaller least range, shortened() could cut a long character down to nothing and
// next_offset would repeat the offset just read.
constexpr std::size_t kLeastRange = 4;
constexpr std::size_t kMostRange = 8'192;

// Wraps a code and message so that a coroutine can co_return the refusal directly as its error.
std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

RpcError changed() { return RpcError("document_conflict", "The draft changed. Read its current version."); }

// An absolute path without `.` or `..` components.
bool plain_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Walks the components between slashes. The bound is inclusive so that a trailing slash yields
  // one last empty component: for "/a/", start reaches 3, which equals the size, and the loop ends
  // there. Empty components pass; "/a/../b" is refused at its second component.
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Whether `path` lies, component by component, under `root`.
bool under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  // Must come before the prefix test: for root "/" and path "/etc", the separator test below would
  // look at 'e' and answer false.
  if (root == "/") return true;
  if (!path.starts_with(root)) return false;
  // The byte after the prefix decides: "/srv/app" lies under "/srv", while "/srvx" shares the
  // prefix and does not. The size test comes first, so path[root.size()] is read only when the
  // path is longer than the root.
  return path.size() == root.size() || path[root.size()] == '/';
}

// Filters one row of the list. A summary without a string target or path is hidden instead of
// failing the whole list. The path is compared as text, without the backend access that
// checked_location awaits for a single draft.
bool visible(const Call& call, const protocol::Grant& scope, const Value& summary) {
  const Value& target = member(summary, "target");
  const Value& path = member(summary, "path");
  if (!target.is_string() || !path.is_string()) return false;
  if (!authorize(call, target.get<std::string>(), "files.read")) return false;
  const auto& text = path.get_ref<const std::string&>();
  // under() compares text only, so a path such as "/srv/../etc" would pass as lying under "/srv"
  // if it were not refused here.
  if (!plain_absolute(text)) return false;
  for (const auto& root : scope.roots)
    if (under(text, root)) return true;
  // A grant without roots ends here and sees no drafts.
  return false;
}

// The target and path checks of one draft location: the capability on the
// target, then the path scoped under the grant's roots on its backend.
asio::awaitable<std::expected<std::string, RpcError>> checked_location(const Call& call, std::string target,
                                                                       std::string path, std::string_view capability) {
  // The capability comes first, so a refused caller causes no access to the target.
  if (auto allowed = authorize(call, target, capability); !allowed) co_return std::unexpected(allowed.error());
  auto resolving = file_access::access(*call.core, target);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto scoping = file_access::scope_path(std::move(path), scope_grant(call), std::move(*access), true);
  // The result is the scoped path, which documents.put stores in place of the caller's text.
  co_return co_await std::move(scoping);
}

// The first byte of a UTF-8 character (or any byte that is no continuation).
bool boundary(std::string_view text, std::size_t offset) {
  // Continuation bytes have the bits 10xxxxxx. In "é", bytes C3 A9, the first masks to C0 and is a
  // boundary, the second masks to 80 and is not. The end of the text counts as a boundary and is
  // tested first, so no byte past it is read; the offset must not exceed the size.
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view shortened(std::string_view text, std::size_t n) {
  // Past this line n is less than the size, as boundary() needs. For "aé", three bytes, with n of
  // 2, byte 2 is a continuation, so n drops to 1 and the piece is "a".
  if (text.size() <= n) return text;
  while (n > 0 && !boundary(text, n)) --n;
  return text.substr(0, n);
}

// Answers the draft's metadata alone when no limit is given, and adds a range of text when there
// is one. A null value means that the offset is past the end or inside a character; draft() turns
// it into an error. With "baseline" set, utf8_bytes and the range both refer to saved_text, while
// the version stays that of the draft.
Value read_answer(const storage::DocumentDraft& draft, const Value& params) {
  const std::string& text = dispatch::flag_param(params, "baseline") ? draft.saved_text : draft.text;
  Value out = {{"id", draft.id},           {"target", draft.target},    {"path", draft.path},
               {"version", draft.version}, {"utf8_bytes", text.size()}, {"remote_revision", draft.remote_revision}};
  const auto limit = dispatch::unsigned_param(params, "limit");
  if (!limit) return out;
  const std::uint64_t offset = dispatch::unsigned_param(params, "offset").value_or(0);
  // Offset zero needs no check, so text that starts with a stray continuation byte can still be
  // read from its start. The size is compared before boundary() is asked, because that function
  // indexes the text.
  if (offset != 0 && (offset > text.size() || !boundary(text, static_cast<std::size_t>(offset))))
    return Value();  // the caller answers the boundary refusal
  // Limits outside the range are adjusted, not refused: 1 becomes 4 and 100000 becomes 8192.
  const std::size_t range = static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, kLeastRange, kMostRange));
  const auto piece = shortened(std::string_view(text).substr(static_cast<std::size_t>(offset)), range);
  const std::uint64_t end = offset + piece.size();
  out["text"] = std::string(piece);
  // Null tells the reader to stop. Ten ASCII bytes read with limit 4 give next offsets 4 and 8,
  // then null once end reaches 10.
  out["next_offset"] = end < text.size() ? Value(end) : Value(nullptr);
  return out;
}

asio::awaitable<Result> list(const Call& call) {
  // The lambda holds this shared pointer, so the core outlives the database work even if the
  // caller goes away.
  auto core = call.core->shared_from_this();
  auto reading = blocking::database([core] { return core->store().document_list(); });
  auto summaries = co_await std::move(reading);
  if (!summaries) co_return std::unexpected(failure(summaries.error()));
  const protocol::Grant scope = scope_grant(call);
  std::vector<Value> kept;
  for (auto& summary : *summaries)
    if (visible(call, scope, summary)) kept.push_back(std::move(summary));
  // Paging comes after the filter, so pages are cut from the visible drafts and hidden ones leave
  // no gaps.
  co_return page(std::move(kept), call.params);
}

}  // namespace

// Handles every action on drafts. For a single draft the order is load, version check, location
// check, action. Reads are answered here; put and delete go on to the desktop's own action of the
// same name.
asio::awaitable<Result> draft(const Call& call, std::string word) {
  if (word == "documents.list") co_return co_await list(call);

  auto id = required(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = call.core->shared_from_this();
  auto loading = blocking::database([core, id = *id] { return core->store().document_get(id); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(failure(loaded.error()));
  const std::optional<storage::DocumentDraft>& stored = *loaded;
  // Only a put may go on without a stored draft, since it can create one. The read below relies on
  // this when it dereferences the draft.
  if (!stored && word != "documents.put") co_return fail("not_found", "The draft is unavailable.");

  if (word != "documents.read") {
    const auto expected = dispatch::unsigned_param(call.params, "expected_version");
    // The caller must name the version it last saw, and 0 for a draft that does not exist yet.
    // With version 7 stored, sending 6 or leaving the field out is answered as a conflict.
    if (!expected || *expected != (stored ? stored->version : 0)) co_return std::unexpected(changed());
  }
  const std::string_view capability = word == "documents.read" ? "files.read" : "files.write";
  // The stored location is checked even when a put names another one. Otherwise an agent could
  // overwrite a draft outside its roots by supplying a path inside them. Only the success counts
  // here; the resulting path is dropped.
  if (stored) {
    auto checking = checked_location(call, stored->target, stored->path, capability);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  }
  if (word == "documents.read") {
    Value answer = read_answer(*stored, call.params);
    if (answer.is_null()) co_return fail("invalid_input", "Use a UTF-8 byte boundary.");
    co_return answer;
  }

  Value params = call.params;
  if (word == "documents.put") {
    auto target = required(call.params, "target");
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto path = required(call.params, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The new location needs its own check, since it may differ from the stored one or there may
    // be no stored draft.
    auto checking = checked_location(call, std::move(*target), std::move(*path), "files.write");
    auto canonical = co_await std::move(checking);
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    // Passes on the path that was checked, not the caller's spelling of it. The other parameters,
    // expected_version among them, go through unchanged.
    params["path"] = std::move(*canonical);
  } else if (word != "documents.delete") {
    co_return fail("unknown_action", "Unknown workspace action.");
  }
  auto written = co_await desktop(call, word, std::move(params));
  if (!written || word == "documents.delete") co_return written;
  // A put answers only the id and the new version, which the agent needs as expected_version for
  // its next change.
  Value answer{{"id", member(*written, "id")}, {"version", member(*written, "version")}};
  co_return answer;
}

}  // namespace tarno::core::service::mcp_desktop
