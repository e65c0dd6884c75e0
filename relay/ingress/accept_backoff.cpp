/*
 * Turns each accept error into a wait, which grows only through errors not retried at once.
 */
#include "relay/ingress/accept_backoff.h"

#include <algorithm>
#include <cerrno>

namespace tevla::relay {

std::chrono::milliseconds AcceptBackoff::after_failure(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    switch (error.value()) {
      case ECONNABORTED:
      case ECONNRESET:
      case EPROTO:
      case EINTR:
      case EAGAIN:
        // Leaves next_ alone, neither lengthening nor resetting the backoff.
        return std::chrono::milliseconds(0);
      default:
        break;
    }
  }
  // Returned before doubling: 10, 20, up to 640, then 1000 instead of 1280.
  const auto pause = next_;
  next_ = std::min(next_ * 2, kLongest);
  return pause;
}

}  // namespace tevla::relay
