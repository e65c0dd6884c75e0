/*
 * Checks the request log from one summary to the lines that reach its targets. export_line turns a
 * summary into a JSON line, and export_writer takes summaries from a channel and writes those
 * lines to a file, a descriptor or both. The writer tests fill the channel first, then destroy the
 * sender, then run the writer on the test's own thread, so it ends when the queue is empty. A
 * failing target is expected to be reported once.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/capture/summary_channel.h"
#include "client/export/export_line.h"
#include "client/export/export_writer.h"

namespace tevla {
namespace {

// Summaries differ only in their id, so a test can rebuild the exact expected line later. The path
// contains a quote to make the JSON escaping visible.
RecordSummary summary_of(std::uint64_t id) {
  RecordSummary summary;
  summary.id = id;
  summary.at = CaptureTime{std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)} + std::chrono::hours(15) +
               std::chrono::milliseconds(250);
  summary.method = "GET";
  summary.path = "/a\"b";
  summary.status = 200;
  summary.local_duration_ms = 3;
  summary.req_bytes = 40;
  summary.resp_bytes = 120;
  summary.outcome = Outcome::Completed;
  return summary;
}

TEST(ExportLine, KeysInOrderWithNullsForAbsentValues) {
  RecordSummary summary = summary_of(7);
  EXPECT_EQ(export_line(summary),
            R"({"ts":"2026-12-15T15:00:00.250+00:00","id":7,"method":"GET","path":"/a\"b","status":200,)"
            R"("local_duration_ms":3,"req_bytes":40,"resp_bytes":120,"outcome":"completed",)"
            R"("req_truncated":false,"resp_truncated":false,"replay_of":null})");
  // Absent values stay in the line as null, so the set of keys and their order never depend on the
  // request.
  summary.status.reset();
  summary.outcome = Outcome::Aborted;
  summary.resp_truncated = true;
  summary.replay_of = 3;
  // The zero time falls on a whole second and is printed without a fraction, unlike the .250
  // above.
  summary.at = CaptureTime{};
  EXPECT_EQ(export_line(summary),
            R"({"ts":"1970-01-01T00:00:00+00:00","id":7,"method":"GET","path":"/a\"b","status":null,)"
            R"("local_duration_ms":3,"req_bytes":40,"resp_bytes":120,"outcome":"aborted",)"
            R"("req_truncated":false,"resp_truncated":true,"replay_of":3})");
  // The byte 0xff is never valid UTF-8, so the path cannot be written as JSON text and the whole
  // line becomes an empty object.
  summary.path = "/\xff";
  EXPECT_EQ(export_line(summary), "{}");
}

// Counts matches that do not overlap, as the search resumes behind the last one. The part must not
// be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExportWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // directories, which matters because TearDown deletes the whole tree.
    dir_ = std::filesystem::temp_directory_path() /
           ("tevla-export-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ExportWriterTest, SameLineToStdoutAndAppendedToTheFile) {
  const auto log = dir_ / "requests.log";
  { std::ofstream(log) << "kept line\n"; }
  // A pipe takes the place of standard output, so the test can read back exactly what was written
  // there.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  SummaryChannel channel = SummaryChannel::make();
  ASSERT_TRUE(channel.sender.try_send(summary_of(1)));
  ASSERT_TRUE(channel.sender.try_send(summary_of(2)));
  { SummarySender gone = std::move(channel.sender); }
  // Runs to its end before anything is read from the pipe. That works because two short lines fit
  // into the pipe's buffer; a large batch would block here with nobody reading.
  export_writer(std::move(channel.receiver), log, true, pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  // Reads until end of file, which comes only because the write end was closed first. With it
  // still open, the last read would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  const std::string lines = export_line(summary_of(1)) + "\n" + export_line(summary_of(2)) + "\n";
  EXPECT_EQ(out, lines);
  // The earlier line is still in front, which proves that the file is opened for appending and not
  // cut to zero.
  EXPECT_EQ(read_file(log), "kept line\n" + lines);
}

TEST_F(ExportWriterTest, ClosedStdoutStopsThatTargetAndTheFileGoesOn) {
  const auto log = dir_ / "new.log";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // nobody reads standard output any more
  SummaryChannel channel = SummaryChannel::make();
  // Three records are needed to show that the first failed write turns standard output off: with a
  // retry for each record the message would appear up to three times.
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(channel.sender.try_send(summary_of(id)));
  { SummarySender gone = std::move(channel.sender); }
  ::testing::internal::CaptureStderr();
  export_writer(std::move(channel.receiver), log, true, pipe_fds[1]);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(pipe_fds[1]);
  EXPECT_EQ(occurrences(err, "stopped writing the request log to stdout: Broken pipe"), 1u) << err;
  EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
  // The file receives all three lines, so losing one target does not disturb the other.
  EXPECT_EQ(read_file(log),
            export_line(summary_of(1)) + "\n" + export_line(summary_of(2)) + "\n" + export_line(summary_of(3)) + "\n");
}

TEST_F(ExportWriterTest, UnopenableFileIsReportedOnceAndNothingIsWritten) {
  SummaryChannel channel = SummaryChannel::make();
  ASSERT_TRUE(channel.sender.try_send(summary_of(1)));
  { SummarySender gone = std::move(channel.sender); }
  ::testing::internal::CaptureStderr();
  // The directory itself is given as the log path, so opening it for writing fails whatever rights
  // the test user has.
  export_writer(std::move(channel.receiver), dir_, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string hint = "could not open " + dir_.string() + ": Is a directory \u2014 file logging is off";
  EXPECT_EQ(occurrences(err, hint), 1u) << err;
  EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
}

TEST_F(ExportWriterTest, FullFilesystemStopsTheFileTarget) {
  // On Linux, writes to this device fail with "no space" although opening it succeeds. That
  // reaches the write failure rather than the open failure of the test before; systems without the
  // device skip.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  SummaryChannel channel = SummaryChannel::make();
  ASSERT_TRUE(channel.sender.try_send(summary_of(1)));
  ASSERT_TRUE(channel.sender.try_send(summary_of(2)));
  { SummarySender gone = std::move(channel.sender); }
  ::testing::internal::CaptureStderr();
  export_writer(std::move(channel.receiver), std::filesystem::path("/dev/full"), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two records were queued but a single message is expected, so the file target is given up after
  // its first failure.
  EXPECT_EQ(occurrences(err, "stopped writing the request log: No space left on device"), 1u) << err;
  EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
}

}  // namespace
}  // namespace tevla
