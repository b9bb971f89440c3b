#include "tarno/core/monitor/worker.hpp"

namespace tarno::core::monitor::worker {

std::optional<std::string> FrameBuffer::take(std::string_view delimiter) {
  // Only bytes not cleaned before, and a carriage return left at the end
  // of the last cleaning, can form a new CR LF pair.
  std::size_t from = normalized_ == 0 ? 0 : normalized_ - 1;
  std::size_t out = from;
  for (std::size_t i = from; i < pending_.size(); ++i) {
    if (pending_[i] == '\r' && i + 1 < pending_.size() && pending_[i + 1] == '\n') continue;
    pending_[out++] = pending_[i];
  }
  pending_.resize(out);
  normalized_ = pending_.size();
  if (delimiter.empty() || pending_.size() < delimiter.size()) return std::nullopt;
  for (std::size_t at = 0;; ++at) {
    at = pending_.find(delimiter, at);
    if (at == std::string::npos) return std::nullopt;
    if (at == 0 || pending_[at - 1] == '\n') {
      const std::size_t end = at + delimiter.size();
      std::string frame = pending_.substr(0, end);
      pending_.erase(0, end);
      normalized_ = pending_.size();
      return frame;
    }
  }
}

}  // namespace tarno::core::monitor::worker
