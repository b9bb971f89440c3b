// The documents family: drafts of edited files kept for the desktop. Every
// write names the version it replaces, so two editors never overwrite each
// other unseen; a sync carries its texts in Base64 and may name the stored
// baseline by its content revision instead of sending it again.
#include "tarno/core/service/documents.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/drafts.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/memory.hpp"
#include "tarno/protocol/workspace/documents.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::service::documents {
namespace {

using protocol::RpcError;
using protocol::workspace::DocumentEncoded;
using protocol::workspace::DocumentPut;
using protocol::workspace::DocumentReceipt;
using protocol::workspace::DocumentSync;
using storage::DocumentDraft;
using Answer = std::expected<json::Value, RpcError>;

constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxTarget = 1024;
constexpr std::size_t kMaxPath = 8192;
constexpr std::size_t kMaxRemoteRevision = 1024;

RpcError version_changed() { return RpcError::localized("document_conflict", "core.draft.version.changed.358d9c9b"); }

// Only a plain non-negative integer equal to the current version passes: a
// float, a string, a negative or an absent member is a stale request.
bool version_matches(const json::Value& params, std::uint64_t current) {
  const json::Value& given = dispatch::member(params, "expected_version");
  if (given.is_number_unsigned()) return given.get<std::uint64_t>() == current;
  if (given.is_number_integer()) {
    const auto n = given.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == current;
  }
  return false;
}

std::expected<std::string, RpcError> decoded_text(protocol::workspace::DecodedDraftText&& decoded) {
  using protocol::workspace::DraftDecoding;
  switch (decoded.status) {
    case DraftDecoding::ok:
      return std::move(decoded.text);
    case DraftDecoding::too_long:
      return std::unexpected(RpcError::localized("invalid_input", "core.draft.encoding.exceeds.the.limit.c3ccd62a"));
    case DraftDecoding::not_base64:
      return std::unexpected(RpcError::localized("invalid_input", "core.invalid.draft.encoding.522a713e"));
    case DraftDecoding::not_utf8:
      break;
  }
  return std::unexpected(RpcError::localized("invalid_input", "core.the.draft.is.not.utf.8.254da6a3"));
}

std::expected<std::string, RpcError> decode(std::string&& encoded) {
  return decoded_text(protocol::workspace::decode_draft_text(std::move(encoded)));
}

bool within_limits(const DocumentDraft& draft) {
  return !draft.path.empty() && draft.path.size() <= kMaxPath && !draft.target.empty() &&
         draft.target.size() <= kMaxTarget && draft.remote_revision.size() <= kMaxRemoteRevision &&
         draft.text.size() <= protocol::workspace::kMaxDraftText &&
         draft.saved_text.size() <= protocol::workspace::kMaxDraftText;
}

// The draft a sync would store, and the content revision of its baseline
// when that was already computed to check the stored one.
struct SyncedDraft {
  DocumentDraft draft;
  std::optional<std::string> baseline_revision;
};

// The record takes the Base64 texts over from the params, and each is decoded
// in its own buffer, the text by `decode_text`. The baseline is decoded
// before the text, so a bad baseline is the fault reported when both are bad.
template <class DecodeText>
std::expected<SyncedDraft, RpcError> synced_draft(json::Value&& params, std::optional<storage::DraftHead> stored,
                                                  DecodeText&& decode_text) {
  auto record = json::read<DocumentSync>(std::move(params));
  if (!record) return std::unexpected(RpcError("invalid_input", std::move(record.error())));
  std::string baseline;
  std::optional<std::string> baseline_revision;
  if (record->saved_text_base64) {
    auto decoded = decode(std::move(*record->saved_text_base64));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    baseline = std::move(*decoded);
  } else if (!stored) {
    return std::unexpected(RpcError::localized("document_conflict", "core.missing.save.baseline.c71dd1a8"));
  } else {
    if (stored->saved_text) baseline_revision = files::content_revision(*stored->saved_text);
    if (!baseline_revision || !record->saved_hash || *record->saved_hash != *baseline_revision)
      return std::unexpected(RpcError::localized("document_conflict", "core.save.baseline.changed.48f317b6"));
    baseline = std::move(*stored->saved_text);
  }
  auto text = decode_text(std::move(record->text_base64));
  if (!text) return std::unexpected(std::move(text.error()));
  return SyncedDraft{DocumentDraft{std::move(record->id), std::move(record->target), std::move(record->path),
                                   std::move(*text), std::move(baseline), std::move(record->remote_revision), 0},
                     std::move(baseline_revision)};
}

std::expected<DocumentDraft, RpcError> put_draft(json::Value&& params) {
  auto record = json::read<DocumentPut>(std::move(params));
  if (!record) return std::unexpected(RpcError("invalid_input", std::move(record.error())));
  return DocumentDraft{std::move(record->id),
                       std::move(record->target),
                       std::move(record->path),
                       std::move(record->text),
                       std::move(record->saved_text),
                       std::move(record->remote_revision),
                       0};
}

Answer list(Core& core) {
  auto summaries = core.store().document_list();
  if (!summaries) return std::unexpected(failure(summaries.error()));
  json::Value out = json::Value::array();
  for (auto& summary : *summaries) out.push_back(std::move(summary));
  return out;
}

Answer remove(Core& core, const std::string& id, const std::optional<storage::DraftHead>& stored) {
  if (!stored) return true;
  auto removed = core.store().document_delete(id, stored->version);
  if (!removed) return std::unexpected(failure(removed.error()));
  if (!*removed) return std::unexpected(version_changed());
  return true;
}

Answer read(Core& core, std::string_view method, const std::string& id) {
  auto found = core.store().document_get(id);
  if (!found) return std::unexpected(failure(found.error()));
  const std::optional<DocumentDraft>& stored = *found;
  if (!stored) return std::unexpected(RpcError::localized("document_not_found", "core.draft.not.found.d2c4c9ee"));
  if (method == "documents.get") return json::to_value(*stored);
  return json::to_value(DocumentEncoded{stored->id, stored->target, stored->path, text::base64::encode(stored->text),
                                        text::base64::encode(stored->saved_text), stored->remote_revision,
                                        stored->version});
}

// From this size of Base64 on a thread of its own pays for itself.
constexpr std::size_t kAside = 256 * 1024;

// Decoded this many symbols at a time, a long text is hashed a piece behind.
constexpr std::size_t kPiece = 64 * 1024;

// The thread beside a long sync: it takes the receipt's hash of the text a
// piece behind its decoding, and goes on while the store writes the text
// (both only read it). Joined when it goes.
class TextAside {
 public:
  // Throws std::system_error when no thread can be started.
  explicit TextAside(const char* bytes) : bytes_(bytes), thread_([this] { run(); }) {
    // A new thread may wait for a processor until this one sleeps: waiting
    // for it once here has the scheduler place it, woken, where it can run
    // beside this one.
    running_.acquire();
  }
  // Stops hashing, at the end of the piece under way.
  ~TextAside() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      wanted_ = false;
    }
    wake_.notify_one();
  }
  TextAside(const TextAside&) = delete;
  TextAside& operator=(const TextAside&) = delete;

  // The first `n` bytes are decoded and stay as they are.
  void decoded(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      ready_ = n;
    }
    wake_.notify_one();
  }
  // Nothing more is decoded, and the text was accepted whole.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      wanted_ = true;
    }
    wake_.notify_one();
  }
  std::optional<std::string> revision() {
    thread_.join();
    return std::move(revision_);
  }

 private:
  void run() {
    running_.release();
    files::Sha256 digest;
    std::size_t hashed = 0;
    for (;;) {
      std::size_t ready = 0;
      bool ended = false, wanted = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return ready_ > hashed || ended_; });
        ready = ready_;
        ended = ended_;
        wanted = wanted_;
      }
      if (ended && !wanted) return;
      if (ready > hashed) {
        const std::size_t n = std::min(ready - hashed, kPiece);
        digest.update(std::string_view(bytes_ + hashed, n));
        hashed += n;
      } else {
        revision_ = digest.hex();
        return;
      }
    }
  }

  const char* const bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t ready_ = 0;
  bool ended_ = false;
  bool wanted_ = false;
  std::optional<std::string> revision_;
  std::binary_semaphore running_{0};
  std::jthread thread_;  // last, so that it starts once the rest is there
};

}  // namespace

Answer documents(Core& core, std::string_view method, json::Value params) {
  std::lock_guard lock(core.documents_lock);
  if (method == "documents.list") return list(core);

  auto read_id = string(params, "id");
  if (!read_id) return std::unexpected(std::move(read_id.error()));
  const std::string id(*read_id);
  if (id.empty() || id.size() > kMaxId)
    return std::unexpected(RpcError::localized("invalid_input", "core.invalid.document.identifier.faf56cf5"));

  if (method == "documents.get" || method == "documents.get_encoded") return read(core, method, id);

  // A write reads the stored version, and a sync that keeps its baseline
  // the baseline too, never the edited text it replaces.
  const bool sync = method == "documents.sync";
  const bool keeps_baseline = sync && !dispatch::member(params, "saved_text_base64").is_string();
  auto found = core.store().document_head(id, keeps_baseline);
  if (!found) return std::unexpected(failure(found.error()));
  std::optional<storage::DraftHead>& stored = *found;
  const std::uint64_t current = stored ? stored->version : 0;

  // The gate comes before the record is read: a stale request hears that it
  // is stale, whatever else is wrong with it.
  if (!version_matches(params, current)) return std::unexpected(version_changed());
  if (method == "documents.delete") return remove(core, id, stored);

  std::optional<std::string> baseline_revision;
  std::expected<DocumentDraft, RpcError> draft;
  // After the draft, so that it is joined before the text it hashes goes.
  std::optional<TextAside> aside;
  if (sync) {
    auto decode_text = [&aside](std::string&& encoded) {
      if (encoded.size() < kAside) return decode(std::move(encoded));
      protocol::workspace::DraftTextDecoding decoding(std::move(encoded));
      try {
        aside.emplace(decoding.bytes());
      } catch (const std::system_error&) {
      }
      while (decoding.step(kPiece))
        if (aside) aside->decoded(decoding.decoded());
      if (aside) aside->decoded(decoding.decoded());
      auto text = decoded_text(decoding.finish());
      // A refused text goes with `decoding`: the thread must be done with it.
      if (!text)
        aside.reset();
      else if (aside)
        aside->end();
      return text;
    };
    auto synced = synced_draft(std::move(params), std::move(stored), decode_text);
    if (!synced) return std::unexpected(std::move(synced.error()));
    draft = std::move(synced->draft);
    baseline_revision = std::move(synced->baseline_revision);
  } else {
    draft = put_draft(std::move(params));
  }
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!within_limits(*draft))
    return std::unexpected(RpcError::localized("invalid_input", "core.draft.exceeds.the.limit.ff30add9"));
  if (current == UINT64_MAX)
    return std::unexpected(RpcError::localized("resource_limit", "core.draft.version.limit.reached.2260dc15"));
  draft->version = current + 1;
  std::optional<std::string> text_revision;
  auto put = core.store().document_put(*draft, current);
  if (aside) text_revision = aside->revision();
  if (!put) return std::unexpected(std::move(put.error()));
  if (!sync) return json::to_value(*draft);
  // A kept baseline's revision is the one just checked against the store.
  std::string saved_hash =
      baseline_revision ? std::move(*baseline_revision) : files::content_revision(draft->saved_text);
  if (!text_revision) text_revision = files::content_revision(draft->text);
  auto receipt =
      json::to_value(DocumentReceipt{draft->id, draft->version, std::move(*text_revision), std::move(saved_hash)});
  // The text's buffer is the request's Base64 string decoded in place: the
  // next long request line can take it over.
  platform::keep_spare_string(std::move(draft->text));
  return receipt;
}

}  // namespace tarno::core::service::documents

namespace tarno::core::service::dispatch {
namespace {

Result documents_call(const Call& call, json::Value&& params) {
  return documents::documents(*call.core, call.method, std::move(params));
}

// A client learns of a draft change from the answers; only the delete, as
// every `.delete` of the control protocol, also publishes a configuration
// event.
constexpr Method kMethods[] = {
    sync_method<documents_call>("documents.list", Access::admin, Runs::database),
    sync_method<documents_call>("documents.get", Access::admin, Runs::database),
    sync_method<documents_call>("documents.get_encoded", Access::admin, Runs::database),
    sync_method<documents_call>("documents.put", Access::admin, Runs::database),
    sync_method<documents_call>("documents.sync", Access::admin, Runs::database),
    sync_method<documents_call>("documents.delete", Access::admin, Runs::database)
        .publishes(events::ResourceKind::configuration, true),
};

}  // namespace

std::span<const Method> document_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
