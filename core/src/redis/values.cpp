/*
 * Turns Redis replies into JSON and serves large values in windows. Collections arrive as flat
 * batches of elements, from which one mode lists rows with sizes and a revision, and the other
 * returns a window of a single element. The revision from a listing can be sent back with the
 * later read, which then fails if that row has changed.
 */
#include "tarno/core/redis/values.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::redis::commands {

using nlohmann::json;
using protocol::RpcError;

namespace {

const json* string_member(const json& params, std::string_view name) {
  const json* value = member(params, name);
  return value && value->is_string() ? value : nullptr;
}

}  // namespace

// Kinds other than bytes yield an empty view. The view points into the reply, which must outlive
// it.
std::string_view element(const wire::Reply& reply) {
  return reply.kind == wire::Reply::Kind::bytes ? std::string_view(reply.bytes) : std::string_view();
}

// Recurses through arrays, so nesting is kept. An error inside an array becomes an object with its
// code only and does not fail the whole value.
json read_value(const wire::Reply& reply) {
  switch (reply.kind) {
    case wire::Reply::Kind::bytes:
      return bytes_info(reply.bytes);
    case wire::Reply::Kind::integer:
      return reply.integer;
    case wire::Reply::Kind::array: {
      json items = json::array();
      for (const auto& item : reply.array) items.push_back(read_value(item));
      return items;
    }
    case wire::Reply::Kind::error:
      return json{{"error", server(reply.bytes).code}};
    case wire::Reply::Kind::nil:
      break;
  }
  return nullptr;
}

// Cuts one window out of the value. With 10 bytes, offset 4 and limit 3 it returns 3 bytes and
// next_offset 7; offset 8 returns the last 2 and null. An offset past the end gives an empty
// window, not an error.
std::expected<json, RpcError> raw_value_range(std::string_view value, const json& params) {
  const std::uint64_t length = value.size();
  const std::uint64_t offset = std::min(whole_number(params, "offset").value_or(0), length);
  std::uint64_t limit = kWindowBytes;
  // The lower bound of 1 makes next_offset move forward on each call, so a caller following it
  // reaches the end.
  if (auto given = whole_number(params, "limit")) limit = std::clamp<std::uint64_t>(*given, 1, kWindowBytes);
  const std::uint64_t end = std::min(offset + limit, length);
  const std::string_view window = value.substr(offset, end - offset);
  json out = {
      {"offset", offset},
      {"total_bytes", length},
      {"bytes", window.size()},
      {"next_offset", offset + limit < length ? json(offset + limit) : json(nullptr)},
  };
  const json* encoding = string_member(params, "encoding");
  if (encoding && *encoding == "base64")
    out["data"] = text::base64::encode(window);
  else if (!encoding || *encoding == "text")
    out["text"] = text::utf8::lossy(window);
  else
    return std::unexpected(input());
  return out;
}

// Works on a value already in JSON: its base64 "bytes" are decoded in full before the window is
// cut.
std::expected<json, RpcError> value_range(const json& info, const json& params) {
  const json* bytes = string_member(info, "bytes");
  if (!bytes) return std::unexpected(input());
  auto decoded = text::base64::decode(bytes->get_ref<const std::string&>());
  if (!decoded) return std::unexpected(input());
  const std::string value(decoded->begin(), decoded->end());
  return raw_value_range(value, params);
}

// Finds the decoded length without decoding: "aGk=" has 4 characters, so 3 bytes less 1 for
// padding gives 2.
std::uint64_t value_size(const json& info) {
  const json* bytes = string_member(info, "bytes");
  if (!bytes) return 0;
  const auto& text = bytes->get_ref<const std::string&>();
  std::uint64_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  const std::uint64_t whole = text.size() / 4 * 3;
  // Saturates: a text of padding alone stands for nothing.
  return whole > padding ? whole - padding : 0;
}

// SHA-256 in hex over the length of first, then first, then second if there is one. The length
// marks where first ends: without it, "ab" with "c" and "a" with "bc" would hash alike.
std::string collection_revision(std::string_view first, std::optional<std::string_view> second) {
  std::array<unsigned char, 8> length{};
  std::uint64_t n = first.size();
  // Big-endian, so the hash does not depend on the machine's byte order: a size of 258 ends in the
  // bytes 1 and 2.
  for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, length.data(), length.size());
  EVP_DigestUpdate(ctx, first.data(), first.size());
  if (second) EVP_DigestUpdate(ctx, second->data(), second->size());
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::expected<json, RpcError> collection_page(PageMode mode, std::string_view kind,
                                              const std::vector<wire::Reply>& batch, const json& params, json response,
                                              bool scanned, std::uint64_t base) {
  // Hashes and sorted sets come as alternating elements, so row 1 is batch[2] and batch[3]. Other
  // kinds use one element per row.
  const bool pairs = kind == "hash" || kind == "zset";
  const std::uint64_t stride = pairs ? 2 : 1;
  const std::uint64_t count = batch.size() / stride;

  if (mode == PageMode::list) {
    const std::uint64_t row_offset = std::min(whole_number(params, "row_offset").value_or(0), count);
    // Lists 16 rows at a time. With 40 rows, row_offset 16 gives rows 16 to 31 and next_row 32;
    // from 32 it gives the last 8 and null.
    const std::uint64_t end = std::min(count, row_offset + 16);
    json rows = json::array();
    for (std::uint64_t row = row_offset; row < end; ++row) {
      const std::string_view first = element(batch[row * stride]);
      const std::optional<std::string_view> second =
          pairs ? std::optional(element(batch[row * stride + 1])) : std::nullopt;
      json score = nullptr;
      if (kind == "zset" && text::utf8::valid(*second)) score = std::string(*second);
      rows.push_back({
          {"row", row},
          {"index", scanned ? json(nullptr) : json(base + row)},
          {"field_bytes", kind == "hash" ? json(first.size()) : json(nullptr)},
          {"value_bytes", kind == "hash" ? second->size() : first.size()},
          {"score", std::move(score)},
          {"revision", collection_revision(first, second)},
      });
    }
    response["rows"] = std::move(rows);
    response["next_row"] = row_offset + 16 < count ? json(row_offset + 16) : json(nullptr);
    return response;
  }

  const std::uint64_t row = whole_number(params, "row").value_or(0);
  if (row > std::numeric_limits<std::uint64_t>::max() / stride || row * stride + stride > batch.size())
    return std::unexpected(problem("not_found", "core.redis.missing_key"));
  const std::string_view first = element(batch[row * stride]);
  const std::optional<std::string_view> second = pairs ? std::optional(element(batch[row * stride + 1])) : std::nullopt;
  std::string_view chosen = first;
  // Only a hash has two parts to choose from, with the value as default. Other kinds accept just
  // "value", which is the first element, so a sorted set yields its member and not its score.
  if (const json* part = string_member(params, "part")) {
    if (kind == "hash" && *part == "field")
      chosen = first;
    else if (kind == "hash" && *part == "value")
      chosen = *second;
    else if (kind != "hash" && *part == "value")
      chosen = first;
    else
      return std::unexpected(input());
  } else if (kind == "hash") {
    chosen = *second;
  }
  // The row is found by position, and an insert or removal since the listing may have put another
  // entry there. Comparing revisions catches this before any data is returned; without
  // expected_revision there is no such check.
  if (const json* expected = string_member(params, "expected_revision")) {
    if (*expected != collection_revision(first, second))
      return std::unexpected(RpcError("revision_conflict", "The Redis collection changed. List its entries again."));
  }
  return raw_value_range(chosen, params);
}

}  // namespace tarno::core::redis::commands
