#include "keldaron/transport/transport.hpp"

namespace keldaron::transport {

std::string_view operation_text(TransportOperation operation) {
  switch (operation) {
    case TransportOperation::Connect:
      return "connect";
    case TransportOperation::Read:
      return "read";
    case TransportOperation::Write:
      return "write";
    case TransportOperation::Close:
      return "close";
  }
  return "unknown";
}

std::string_view operation_name(TransportOperation operation) {
  switch (operation) {
    case TransportOperation::Connect:
      return "Connect";
    case TransportOperation::Read:
      return "Read";
    case TransportOperation::Write:
      return "Write";
    case TransportOperation::Close:
      return "Close";
  }
  return "Unknown";
}

namespace {

// `value / unit` in decimal, with the fraction's trailing zeros left out.
std::string scaled(std::uint64_t value, std::uint64_t unit, std::string_view suffix) {
  std::string out = std::to_string(value / unit);
  std::uint64_t rest = value % unit;
  if (rest != 0) {
    std::string fraction;
    for (std::uint64_t digit = unit / 10; digit > 0; digit /= 10) {
      fraction += char('0' + rest / digit);
      rest %= digit;
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += suffix;
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string AdbTransportError::message() const {
  struct Visit {
    std::string operator()(const Io& e) const {
      return "ADB transport " + std::string(operation_text(e.operation)) + " failed: " + e.source.message;
    }
    std::string operator()(const Timeout& e) const {
      return "ADB transport " + std::string(operation_text(e.operation)) + " timed out after " +
             duration_text(e.timeout);
    }
    std::string operator()(const ConnectionClosed& e) const {
      return "ADB transport connection closed during " + std::string(operation_text(e.operation));
    }
    std::string operator()(const Protocol& e) const { return e.error.message(); }
  };
  return std::visit(Visit{}, value);
}

const IoError* AdbTransportError::source() const {
  auto* io = std::get_if<Io>(&value);
  return io ? &io->source : nullptr;
}

}  // namespace keldaron::transport
