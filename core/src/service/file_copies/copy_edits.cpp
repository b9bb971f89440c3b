// The file_copies.* bodies that touch a copy's working file: read and
// write it as text, download the source into it, export it, and send it
// back with its result. Each runs under the copy's gate, which the
// dispatch holds.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "copies.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/text_content.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/localization_record.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::file_copies {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::RpcError;
namespace mc = managed_copies;

namespace {

constexpr std::uint64_t kMinWindow = 4;
constexpr std::uint64_t kMaxWindow = 8'192;

std::optional<std::uint64_t> non_negative(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::unexpected<RpcError> not_ready(std::string message) {
  return std::unexpected(RpcError("not_ready", std::move(message)));
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::expected<void, RpcError> readable(const ManagedCopy& copy) {
  if (!copy.revision) return not_ready("Finish downloading the managed copy first.");
  if (!text::utf8::valid(copy.path_on_disk)) return std::unexpected(invalid_copy());
  return {};
}

asio::awaitable<std::expected<json, RpcError>> status_of(Core& core, const std::string& id) {
  auto asking = copy_transfer_status(core, json{{"id", id}});
  co_return co_await std::move(asking);
}

bool committed(const json& status) { return status.is_object() && status.value("content_committed", json()) == true; }

// The source's revision, read through a fresh access whose context is the
// one the copy is bound to.
asio::awaitable<std::expected<std::string, RpcError>> source_revision(Core& core, const ManagedCopy& copy) {
  auto checking = managed_copy_context(core, copy);
  auto context = co_await std::move(checking);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto resolving = file_access::access(core, copy.target);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto again_computing = context_of(core, copy.target);
  auto again = co_await std::move(again_computing);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (*again != *context) co_return std::unexpected(context_changed());
  auto hashing = access->binary_revision_limited(copy.path, std::nullopt);
  auto revision = co_await std::move(hashing);
  if (!revision) co_return std::unexpected(failure(revision.error()));
  co_return std::move(*revision);
}

// Clears the pending return, stores the record and removes the snapshot.
asio::awaitable<Answer> settle_return(Core& core, ManagedCopy copy) {
  const std::string snapshot = copy.pending->source;
  copy.pending.reset();
  auto writing = write_managed_copy(core, std::move(copy));
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  auto removing = remove_path(snapshot, false);
  (void)co_await std::move(removing);
  co_return written;
}

RpcError operation_error(const json& status) {
  const json code_member = status.value("error_code", json());
  const json state = status.value("state", json());
  const std::string code = code_member.is_string() ? code_member.get<std::string>()
                           : state.is_string()     ? state.get<std::string>()
                                                   : std::string("operation_failed");
  if (auto message = tarno::json::read<protocol::localization::LocalizedMessage>(status.value("error_message", json()));
      message)
    return RpcError::localized(code, *message);
  const json error = status.value("error", json());
  return RpcError(code, error.is_string() ? error.get<std::string>() : std::string("File return failed"));
}

}  // namespace

asio::awaitable<Answer> read_copy(Core&, const ManagedCopy& copy, const json& params) {
  if (auto ok = readable(copy); !ok) co_return std::unexpected(std::move(ok.error()));
  const auto local = files::FileAccess::local();
  auto reading = local.read_text_document(copy.path_on_disk);
  auto document = co_await std::move(reading);
  if (!document) co_return std::unexpected(failure(document.error()));
  const std::string_view text = document->text;
  json out{{"encoding", text_content::label(document->encoding)},
           {"revision", document->revision},
           {"utf8_bytes", text.size()}};
  const auto limit = non_negative(params, "limit");
  if (!limit) co_return out;
  const std::uint64_t offset = non_negative(params, "offset").value_or(0);
  const bool boundary = offset == 0 || offset == text.size() ||
                        (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
  if (!boundary) co_return std::unexpected(invalid_copy());
  const std::size_t n = std::clamp(*limit, kMinWindow, kMaxWindow);
  const std::string_view window = utf8_prefix(text.substr(offset), n);
  const std::uint64_t next = offset + window.size();
  out["text"] = std::string(window);
  out["next_offset"] = next < text.size() ? json(next) : json();
  co_return out;
}

asio::awaitable<Answer> write_copy(Core&, const ManagedCopy& copy, const json& params) {
  if (auto ok = readable(copy); !ok) co_return std::unexpected(std::move(ok.error()));
  if (copy.pending) co_return std::unexpected(RpcError("busy", "Finish returning the copy before editing it."));
  auto text = string(params, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto revision = string(params, "revision");
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  const auto local = files::FileAccess::local();
  auto writing = local.write_text(copy.path_on_disk, std::string(*text), std::string(*revision), false);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(failure(written.error()));
  co_return json{{"revision", *written}};
}

asio::awaitable<Answer> download_copy(Core& core, ManagedCopy copy) {
  // A download over a return under way would move the baseline the
  // return is checked against.
  if (copy.pending) co_return std::unexpected(RpcError::localized("busy", "files.copy.busy"));
  if (copy.download) {
    // One that is still under way or brought its content stays the
    // copy's download; one that ended without it gives way to a new one.
    auto asking = status_of(core, *copy.download);
    auto status = co_await std::move(asking);
    if (!status && status.error().code != "result_expired") co_return std::unexpected(std::move(status.error()));
    if (status) {
      const json state = status->value("state", json());
      if (committed(*status) || state == "queued" || state == "running" || state == "awaiting_files")
        co_return json{{"id", *copy.download}};
    }
  }
  if (!text::utf8::valid(copy.path_on_disk)) co_return std::unexpected(invalid_copy());
  auto checking = managed_copy_context(core, copy);
  auto context = co_await std::move(checking);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // The working file is the daemon's own: a new download replaces what an
  // earlier one left there.
  json params{{"destination", copy.path_on_disk},
              {"direction", "download"},
              {"expected_source_context", *context},
              {"overwrite", true},
              {"source", copy.path},
              {"target", copy.target}};
  auto starting = transfers::transfer(core, "transfers.start", copy.target, std::move(params));
  auto started = co_await std::move(starting);
  if (!started) co_return started;
  const json id = started->is_object() ? started->value("id", json()) : json();
  copy.download = id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt;
  auto writing = write_managed_copy(core, std::move(copy));
  if (auto written = co_await std::move(writing); !written) co_return written;
  co_return started;
}

asio::awaitable<Answer> downloaded_copy(Core& core, ManagedCopy copy) {
  if (!copy.download) {
    if (!copy.revision) co_return not_ready("No download for this copy");
    auto writing = write_managed_copy(core, std::move(copy));
    co_return co_await std::move(writing);
  }
  auto asking = status_of(core, *copy.download);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!committed(*status)) co_return not_ready("File copy download has not committed");
  if (!text::utf8::valid(copy.path_on_disk)) co_return std::unexpected(invalid_copy());
  const auto local = files::FileAccess::local();
  auto hashing = local.binary_revision_limited(copy.path_on_disk, std::nullopt);
  auto revision = co_await std::move(hashing);
  if (!revision) co_return std::unexpected(failure(revision.error()));
  // A new download is a new baseline: what was returned before no longer
  // describes the source.
  copy.revision = std::move(*revision);
  copy.returned_revision.reset();
  copy.download.reset();
  auto writing = write_managed_copy(core, std::move(copy));
  co_return co_await std::move(writing);
}

asio::awaitable<Answer> save_copy(Core& core, const ManagedCopy& copy, const json& params) {
  auto destination = string(params, "destination");
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  if (!text::utf8::valid(copy.path_on_disk)) co_return std::unexpected(invalid_copy());
  json request{{"destination", std::string(*destination)},
               {"direction", "upload"},
               {"overwrite", true},
               {"source", copy.path_on_disk},
               {"target", "local"}};
  auto starting = transfers::transfer(core, "transfers.start", "local", std::move(request));
  co_return co_await std::move(starting);
}

asio::awaitable<Answer> return_copy(Core& core, ManagedCopy copy) {
  const auto baseline = copy.baseline();
  if (!baseline) co_return not_ready("The file copy has no baseline");
  const std::string expected = *baseline;
  auto checking = managed_copy_context(core, copy);
  auto context = co_await std::move(checking);
  if (!context) co_return std::unexpected(std::move(context.error()));
  if (!copy.pending) {
    auto reserving = copy_receipt_lifecycle(core, "files.return_copy.reserve", json::object());
    auto reserved = co_await std::move(reserving);
    if (!reserved) co_return reserved;
    auto id = string(*reserved, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!text::utf8::valid(copy.path_on_disk)) co_return std::unexpected(invalid_copy());
    auto job = blocking::run([core = core.shared_from_this(), copy,
                              id = std::string(*id)]() mutable -> std::expected<ManagedCopy, protocol::Error> {
      auto frozen = mc::snapshot(copy.path_on_disk);
      if (!frozen) return std::unexpected(std::move(frozen.error()));
      copy.pending = mc::PendingReturn{id, frozen->second, frozen->first};
      auto text = mc::record_text(copy);
      auto put = text ? core->store().put_text(mc::kKind, copy.id, *text)
                      : std::expected<void, protocol::Error>(std::unexpected(text.error()));
      if (!put) {
        std::error_code ec;
        std::filesystem::remove(frozen->first, ec);
        return std::unexpected(std::move(put.error()));
      }
      return copy;
    });
    auto recorded = co_await std::move(job);
    if (!recorded) co_return std::unexpected(failure(recorded.error()));
    copy = std::move(*recorded);
  }
  const std::string operation = copy.pending->id;
  auto asking = status_of(core, operation);
  auto status = co_await std::move(asking);
  if (status) co_return json{{"id", operation}};
  if (status.error().code != "result_expired") co_return std::unexpected(std::move(status.error()));
  json params{{"expected_context", *context},   {"id", operation},      {"path", copy.path}, {"revision", expected},
              {"source", copy.pending->source}, {"target", copy.target}};
  auto starting = start_copy_return(core, std::move(params));
  co_return co_await std::move(starting);
}

asio::awaitable<Answer> copy_result(Core& core, ManagedCopy copy) {
  if (!copy.pending) co_return mc::record_value(copy);
  const std::string revision = copy.pending->revision;
  auto asking = status_of(core, copy.pending->id);
  auto status = co_await std::move(asking);
  if (!status) {
    if (status.error().code != "result_expired") co_return std::unexpected(std::move(status.error()));
    // The receipts were rotated away: the source alone tells whether the
    // content arrived. Without it the return is over and the copy may be
    // written and returned again under the revision check.
    auto reading = source_revision(core, copy);
    auto source = co_await std::move(reading);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const bool arrived = *source == revision;
    if (arrived) copy.returned_revision = revision;
    auto settling = settle_return(core, std::move(copy));
    auto settled = co_await std::move(settling);
    if (!settled || arrived) co_return settled;
    co_return std::unexpected(std::move(status.error()));
  }
  const json state = status->value("state", json());
  if (state == "queued" || state == "running") co_return json();
  bool failed = false;
  if (state == "cancelled" || state == "failed") failed = !committed(*status);
  if (!failed) {
    if (committed(*status)) {
      copy.returned_revision = revision;
    } else {
      auto reading = source_revision(core, copy);
      auto source = co_await std::move(reading);
      if (!source) co_return std::unexpected(std::move(source.error()));
      if (*source != revision) co_return std::unexpected(RpcError::localized("result_unknown", "files.result.unknown"));
      copy.returned_revision = revision;
    }
  }
  auto settling = settle_return(core, std::move(copy));
  auto settled = co_await std::move(settling);
  if (!settled || !failed) co_return settled;
  co_return std::unexpected(operation_error(*status));
}

}  // namespace tarno::core::service::file_copies
