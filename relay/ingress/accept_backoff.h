// How long the visitor listener waits after a failed accept. Errors that concern one connection
// (it was reset or aborted before it was taken) are retried at once; running out of descriptors
// or memory is waited out, from 10 ms doubling up to 1 s while the failures go on. The first
// success starts over. Plain value; one per accept loop.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>

namespace tevla::relay {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // Zero: accept again at once.
  std::chrono::milliseconds after_failure(const boost::system::error_code& error);
  void after_success() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace tevla::relay
