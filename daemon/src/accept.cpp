#include "accept.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tarno::daemon {

bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // Linux hands an error already pending on the new connection to
    // accept itself; it concerns that connection only.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
#if defined(ENONET)
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptPause::failed(const boost::system::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (!ever_reported_ || now - reported_ >= kReportEvery) {
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), ec.message().c_str());
    reported_ = now;
    ever_reported_ = true;
  }
  const auto wait = next_;
  next_ = std::min(next_ * 2, std::chrono::milliseconds(kLongest));
  return wait;
}

}  // namespace tarno::daemon
