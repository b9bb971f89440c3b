// A device's CNXN banner: negotiation accepts only NUL-free UTF-8 and keeps
// only features the host offers.
#include "keldaron/client/client.hpp"

#include <cstdlib>

// Bit 0 of the first input byte turns delayed acknowledgement on, and the rest becomes the banner
// of a Connect packet. A refused packet or negotiation ends the run; an accepted one must keep a
// non-empty banner.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron;
  if (size < 1) return 0;
  const bool delayed = data[0] & 1;
  auto payload = protocol::Bytes::copy(std::span(data + 1, size - 1));
  const auto banner = payload.text();
  (void)client::parse_features(banner);
  auto packet = protocol::AdbPacket::make(protocol::AdbCommand::Connect, 0x01000000, 4096, payload);
  if (!packet) return 0;
  auto n = client::negotiate_connection(*packet, client::kDefaultDelayedAckWindow, delayed);
  if (!n) return 0;
  if (n->banner.empty() || n->banner.find('\0') != std::string::npos) std::abort();
  for (auto& f : n->features) {
    // With bit 0 clear, delayed_ack passes only if kHostFeatures lists it.
    bool host = f == "delayed_ack" && delayed;
    for (auto h : client::kHostFeatures) host = host || f == h;
    if (!host) std::abort();
  }
  return 0;
}
