#include "relay/ingress/accept_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace tevla::relay {
namespace {

boost::system::error_code sys(int value) { return {value, boost::system::system_category()}; }

TEST(AcceptBackoff, OutOfDescriptorsWaitsLongerEachTimeUpToASecondAndASuccessStartsOver) {
  AcceptBackoff backoff;
  std::vector<long> waits;
  for (int error : {EMFILE, ENFILE, EMFILE, ENOBUFS, ENOMEM, EMFILE, EMFILE, EMFILE, EMFILE}) {
    waits.push_back(backoff.after_failure(sys(error)).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.after_success();
  EXPECT_EQ(backoff.after_failure(sys(EMFILE)).count(), 10);
}

TEST(AcceptBackoff, AConnectionLostBeforeItWasTakenIsRetriedAtOnce) {
  AcceptBackoff backoff;
  (void)backoff.after_failure(sys(EMFILE));
  for (int error : {ECONNABORTED, ECONNRESET, EPROTO, EINTR}) {
    EXPECT_EQ(backoff.after_failure(sys(error)).count(), 0) << error;
  }
  EXPECT_EQ(backoff.after_failure(sys(EMFILE)).count(), 20);  // the run of shortages goes on
}

}  // namespace
}  // namespace tevla::relay
