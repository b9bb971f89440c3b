/*
 * Turns query rows into JSON text and an index of byte offsets, kept in two files of one
 * directory. Rows gather in memory through append, and publish writes and flushes both buffers, so
 * rows reach the files in batches. Row n spans the bytes from offset n up to offset n + 1, which
 * holds because create queues a leading 0 and each append adds the new running end.
 */
#include "tarno/core/database/spool.hpp"

#include <array>
#include <system_error>

namespace tarno::core::database {
namespace {

// Shifts fix the order as little-endian on every host: 258 becomes 02 01 and six zero bytes. With
// a fixed width of 8, entry n starts at byte 8 * n.
void append_u64(std::string& out, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes.data(), bytes.size());
}

}  // namespace

protocol::RpcError spool_error() {
  return protocol::RpcError("database_result_spool_write",
                            "Could not save the query results on this Mac. Check available disk space.");
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied, so text without escapes goes out in one append. Bytes
  // from 0x80 up pass through unchanged.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

void append_json_row(std::string& out, const Cells& cells) {
  out.push_back('[');
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    // A cell without a value becomes null, distinct from an empty string, which becomes a pair of
    // quotes.
    if (cells[i])
      append_json_string(out, *cells[i]);
    else
      out.append("null");
  }
  out.push_back(']');
}

std::expected<std::unique_ptr<Spool>, protocol::RpcError> Spool::create(const std::filesystem::path& directory) {
  const auto rows_path = directory / "rows";
  auto rows = OutputFile::create(rows_path);
  if (!rows) return std::unexpected(spool_error());
  auto offsets = OutputFile::create(directory / "offsets");
  if (!offsets) {
    // The run never starts, so a `rows` file left here would only be litter.
    rows = std::unexpected(std::error_code());
    std::error_code ignored;
    std::filesystem::remove(rows_path, ignored);
    return std::unexpected(spool_error());
  }
  std::unique_ptr<Spool> spool(new Spool(std::move(*rows), std::move(*offsets)));
  // Rows of 10 and 7 bytes then give 0, 10, 17: one entry more than there are rows.
  append_u64(spool->offsets_pending_, 0);
  return spool;
}

void Spool::append(const Cells& cells) {
  const std::size_t before = rows_pending_.size();
  append_json_row(rows_pending_, cells);
  // Measured as growth, because publish empties the buffer while offsets count from the start of
  // the file.
  bytes_ += rows_pending_.size() - before;
  append_u64(offsets_pending_, bytes_);
  ++count_;
}

std::expected<void, protocol::RpcError> Spool::publish() {
  // `rows` first: every offset a reader can see points at bytes written.
  if (!rows_.write(rows_pending_) || !rows_.flush()) return std::unexpected(spool_error());
  rows_pending_.clear();
  if (!offsets_.write(offsets_pending_) || !offsets_.flush()) return std::unexpected(spool_error());
  offsets_pending_.clear();
  // Moves only after both flushes succeed; a failure leaves the earlier count standing.
  published_ = count_;
  return {};
}

}  // namespace tarno::core::database
