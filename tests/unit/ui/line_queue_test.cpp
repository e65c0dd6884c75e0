// The request-line queue's writer thread, writing to a real file that stands in for standard error.
#include "client/ui/line_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tevla::ui {
namespace {

// Points standard error at a fresh file for the test's lifetime.
class StderrToFile {
 public:
  StderrToFile() {
    char pattern[] = "/tmp/tevla-lines-XXXXXX";
    fd_ = ::mkstemp(pattern);
    path_ = pattern;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LineQueue, FinishWritesWhatIsQueuedThenDropsLaterLines) {
  StderrToFile captured;
  {
    LineQueue queue(64, /*console=*/false);
    // The first line wakes the writer, which then rests after writing it: the next ones wait.
    for (int i = 0; i < 5; ++i) {
      RequestLineReport report{0, "GET", "/queued-" + std::to_string(i), 200, 1};
      ASSERT_TRUE(queue.try_push(report));
      for (int tries = 0; i == 0 && tries < 2000 && captured.text().empty(); ++tries) ::usleep(1000);
    }
    queue.finish();
    const std::string written = captured.text();
    EXPECT_EQ(count(written, "/queued-"), 5u) << written;
    EXPECT_LT(written.find("/queued-0"), written.find("/queued-4"));

    RequestLineReport late{0, "GET", "/late", 200, 1};
    EXPECT_TRUE(queue.try_push(late));  // taken, and dropped
  }
  EXPECT_EQ(count(captured.text(), "/late"), 0u);
  EXPECT_EQ(count(captured.text(), "/queued-"), 5u);
}

}  // namespace
}  // namespace tevla::ui
