#include "tarno/core/redis/wire.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "tarno/text/utf8.hpp"

namespace tarno::core::redis::wire {
namespace asio = boost::asio;

namespace {

IoError invalid() { return {IoKind::invalid_data, "Redis protocol response"}; }
IoError ended() { return {IoKind::eof, "unexpected end of the Redis stream"}; }

void append_decimal(std::vector<std::uint8_t>& out, std::size_t& used, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  const auto count = static_cast<std::size_t>(end - digits);
  std::memcpy(out.data() + used, digits, count);
  used += count;
}

}  // namespace

Reply Reply::of_bytes(std::string value) {
  Reply r;
  r.kind = Kind::bytes;
  r.bytes = std::move(value);
  return r;
}
Reply Reply::of_integer(std::int64_t value) {
  Reply r;
  r.kind = Kind::integer;
  r.integer = value;
  return r;
}
Reply Reply::of_array(std::vector<Reply> items) {
  Reply r;
  r.kind = Kind::array;
  r.array = std::move(items);
  return r;
}
Reply Reply::nil() { return Reply{}; }
Reply Reply::error(std::string word) {
  Reply r;
  r.kind = Kind::error;
  r.bytes = std::move(word);
  return r;
}

std::string_view Reply::string() const {
  if (kind != Kind::bytes || !text::utf8::valid(bytes)) return {};
  return bytes;
}

IoResult<std::int64_t> number(std::string_view line) {
  if (line.empty()) return std::unexpected(invalid());
  std::size_t i = 0;
  bool negative = false;
  if (line[0] == '+' || line[0] == '-') {
    negative = line[0] == '-';
    i = 1;
  }
  if (i == line.size()) return std::unexpected(invalid());
  // Accumulate towards the negative side so that the minimum fits.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return std::unexpected(invalid());
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::unexpected(invalid());
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::unexpected(invalid());
    value = -value;
  }
  return value;
}

IoError limit() { return {IoKind::too_large, "Redis response exceeds budget"}; }

Wire::Wire(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), read_buffer_(kBufferBytes, 0), write_buffer_(kBufferBytes, 0) {}

Wire::~Wire() { OPENSSL_cleanse(write_buffer_.data(), write_buffer_.size()); }

asio::awaitable<IoResult<void>> Wire::fill() {
  auto reading = transport_->read_some(std::span(read_buffer_));
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return std::unexpected(ended());
  read_pos_ = 0;
  read_fill_ = *got;
  co_return IoResult<void>{};
}

IoResult<std::string> Wire::buffered_line(ReplyBudget& budget) {
  const std::uint8_t* start = read_buffer_.data() + read_pos_;
  const std::size_t available = read_fill_ - read_pos_;
  const void* lf = std::memchr(start, '\n', available);
  // Not all here: the caller reads it the long way, which charges the same.
  if (!lf) return std::unexpected(ended());
  const std::size_t size = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1;
  if (size > kMaxLineBytes || budget.bytes < size) return std::unexpected(limit());
  budget.bytes -= size;
  read_pos_ += size;
  if (size < 2 || start[size - 2] != '\r') return std::unexpected(invalid());
  return std::string(reinterpret_cast<const char*>(start), size - 2);
}

asio::awaitable<IoResult<std::string>> Wire::line(ReplyBudget& budget) {
  std::string collected;
  for (;;) {
    if (read_pos_ == read_fill_) {
      auto filling = fill();
      if (auto filled = co_await std::move(filling); !filled) co_return std::unexpected(std::move(filled.error()));
    }
    const std::uint8_t* start = read_buffer_.data() + read_pos_;
    const std::size_t available = read_fill_ - read_pos_;
    const void* lf = std::memchr(start, '\n', available);
    const std::size_t chunk =
        lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1 : available;
    if (collected.size() + chunk > kMaxLineBytes) co_return std::unexpected(limit());
    if (budget.bytes < chunk) co_return std::unexpected(limit());
    budget.bytes -= chunk;
    collected.append(reinterpret_cast<const char*>(start), chunk);
    read_pos_ += chunk;
    if (lf) break;
  }
  if (collected.size() < 2 || collected[collected.size() - 2] != '\r') co_return std::unexpected(invalid());
  collected.resize(collected.size() - 2);
  co_return collected;
}

asio::awaitable<IoResult<void>> Wire::read_exact(std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    if (read_pos_ == read_fill_) {
      // A large payload goes straight into its destination.
      if (count >= kBufferBytes) {
        auto reading = transport_->read_some(std::span(into, count));
        auto got = co_await std::move(reading);
        if (!got) co_return std::unexpected(std::move(got.error()));
        if (*got == 0) co_return std::unexpected(ended());
        into += *got;
        count -= *got;
        continue;
      }
      auto filling = fill();
      if (auto filled = co_await std::move(filling); !filled) co_return std::unexpected(std::move(filled.error()));
    }
    const std::size_t take = std::min(count, read_fill_ - read_pos_);
    std::memcpy(into, read_buffer_.data() + read_pos_, take);
    read_pos_ += take;
    into += take;
    count -= take;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<Reply>> Wire::frame(ReplyBudget& budget, std::size_t depth) {
  if (depth > kMaxDepth) co_return std::unexpected(limit());
  if (budget.items == 0) co_return std::unexpected(limit());
  budget.items -= 1;
  if (budget.bytes == 0) co_return std::unexpected(limit());
  budget.bytes -= 1;

  std::uint8_t type = 0;
  // What the buffer already holds is taken without a suspension.
  if (read_pos_ < read_fill_) {
    type = read_buffer_[read_pos_++];
  } else {
    auto reading_type = read_exact(&type, 1);
    if (auto got = co_await std::move(reading_type); !got) co_return std::unexpected(std::move(got.error()));
  }
  IoResult<std::string> header = buffered_line(budget);
  if (!header && header.error().kind == IoKind::eof) {
    auto reading_line = line(budget);
    header = co_await std::move(reading_line);
  }
  if (!header) co_return std::unexpected(std::move(header.error()));
  std::string& content = *header;

  switch (type) {
    case '+':
      co_return Reply::of_bytes(std::move(content));
    case '-': {
      const auto space = content.find(' ');
      co_return Reply::error(text::utf8::lossy(std::string_view(content).substr(0, space)));
    }
    case ':': {
      auto value = number(content);
      if (!value) co_return std::unexpected(std::move(value.error()));
      co_return Reply::of_integer(*value);
    }
    case '$': {
      auto n = number(content);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == -1) co_return Reply::nil();
      if (*n < 0) co_return std::unexpected(invalid());
      const auto size = static_cast<std::uint64_t>(*n);
      if (budget.bytes < size) co_return std::unexpected(limit());
      budget.bytes -= size;
      if (budget.bytes < 2) co_return std::unexpected(limit());
      budget.bytes -= 2;
      std::string payload(size, '\0');
      std::uint8_t end[2];
      if (read_fill_ - read_pos_ >= size + 2) {
        std::memcpy(payload.data(), read_buffer_.data() + read_pos_, size);
        std::memcpy(end, read_buffer_.data() + read_pos_ + size, 2);
        read_pos_ += size + 2;
      } else {
        auto reading_payload = read_exact(reinterpret_cast<std::uint8_t*>(payload.data()), size);
        if (auto got = co_await std::move(reading_payload); !got) co_return std::unexpected(std::move(got.error()));
        auto reading_end = read_exact(end, 2);
        if (auto got = co_await std::move(reading_end); !got) co_return std::unexpected(std::move(got.error()));
      }
      if (end[0] != '\r' || end[1] != '\n') co_return std::unexpected(invalid());
      co_return Reply::of_bytes(std::move(payload));
    }
    case '*': {
      auto n = number(content);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == -1) co_return Reply::nil();
      if (*n < 0) co_return std::unexpected(invalid());
      const auto count = static_cast<std::uint64_t>(*n);
      if (budget.items < count) co_return std::unexpected(limit());
      std::vector<Reply> items;
      items.reserve(std::min<std::uint64_t>(count, 128));
      for (std::uint64_t i = 0; i < count; ++i) {
        auto reading_item = frame(budget, depth + 1);
        auto item = co_await std::move(reading_item);
        if (!item) co_return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
      }
      co_return Reply::of_array(std::move(items));
    }
    default:
      co_return std::unexpected(invalid());
  }
}

IoResult<void> Wire::write_command(const Command& command) {
  std::size_t total = 0;
  for (const auto& argument : command) total += argument.size();
  if (!command.empty() && total > kMaxCommandBytes) return std::unexpected(limit());
  // Headers take at most 24 bytes each ("$", up to 20 digits, CR LF).
  const std::size_t need = write_used_ + total + 24 * (command.size() + 1) + 2 * command.size();
  if (need > write_buffer_.size()) {
    std::vector<std::uint8_t> bigger(std::max(need, write_buffer_.size() * 2), 0);
    std::memcpy(bigger.data(), write_buffer_.data(), write_used_);
    OPENSSL_cleanse(write_buffer_.data(), write_buffer_.size());
    write_buffer_ = std::move(bigger);
  }
  auto put = [&](std::string_view bytes) {
    std::memcpy(write_buffer_.data() + write_used_, bytes.data(), bytes.size());
    write_used_ += bytes.size();
  };
  put("*");
  append_decimal(write_buffer_, write_used_, command.size());
  put("\r\n");
  for (const auto& argument : command) {
    put("$");
    append_decimal(write_buffer_, write_used_, argument.size());
    put("\r\n");
    put(argument);
    put("\r\n");
  }
  return {};
}

asio::awaitable<IoResult<void>> Wire::flush() {
  const std::size_t used = write_used_;
  write_used_ = 0;
  auto writing = transport_->write_all(std::span<const std::uint8_t>(write_buffer_.data(), used));
  auto written = co_await std::move(writing);
  OPENSSL_cleanse(write_buffer_.data(), used);
  // A buffer grown for one large command goes back to its usual size.
  if (write_buffer_.size() > 4 * kBufferBytes) write_buffer_.assign(kBufferBytes, 0);
  co_return written;
}

asio::awaitable<void> Wire::shutdown() {
  auto closing = transport_->shutdown();
  co_await std::move(closing);
}

}  // namespace tarno::core::redis::wire
