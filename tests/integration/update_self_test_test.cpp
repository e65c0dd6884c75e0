// The downloaded program's --version self-test against real child processes (small shell scripts).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/update/version_self_test.h"
#include "tests/support/async_runner.h"

namespace tevla {
namespace {

namespace fs = std::filesystem;

class SelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tevla-selftest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set explicitly because a file created through a stream gets no execute bit. The
  // stream is closed by then, which matters because Linux refuses to execute a file that is still
  // open for writing.
  fs::path script(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, mode);
    return path;
  }

  // Blocks until the self-test coroutine has ended, on a one-thread runner made for this call.
  // nullopt means the program passed, otherwise the text is the reason it was rejected. The runner
  // gives up after its own 30 seconds, so a longer limit would end in an exception instead of a
  // reason.
  std::optional<std::string> self_test(const fs::path& program,
                                       std::chrono::steady_clock::duration limit = kSelfTestLimit) {
    test::AsyncRunner runner(1);
    return runner.run(run_version_self_test(program, "1.2.3", limit));
  }

  fs::path dir_;
};

TEST_F(SelfTestTest, JudgesWhatTheProgramPrints) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> reason;
  };
  // "1.2.30" begins with the expected "1.2.3", so a mere prefix comparison would wrongly pass it.
  // The failing script prints the right version as well, which shows that the exit status counts,
  // and its message loses both trailing newlines.
  const Case cases[] = {
      // The only argument is --version and standard input is the null device.
      {"passes", "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 3\n"
                 "echo tevla 1.2.3",
       std::nullopt},
      {"other version", "echo 'tevla 1.2.30'", "it reported tevla 1.2.30 instead of 1.2.3"},
      {"exits 1 with a message", "echo 'tevla 1.2.3'; printf 'bad image\\n\\n' >&2; exit 1", "bad image"},
      {"exits 1 silently", "exit 1", "it exited with an error"},
      {"killed by a signal", "kill -TERM $$", "it exited with an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(self_test(script(c.name, c.body)), c.reason);
  }
}

TEST_F(SelfTestTest, AProgramThatCannotStart) {
  auto not_executable = self_test(script("plain", "echo tevla 1.2.3", fs::perms(0644)));
  EXPECT_EQ(not_executable, "it could not be started: Permission denied");  // root too needs an x bit
  EXPECT_EQ(self_test(dir_ / "missing"), "it could not be started: No such file or directory");
  // The literal is split because a hex escape takes in all hex digits that follow it: joined up,
  // the E of ELF would become part of the escape.
  std::ofstream(dir_ / "garbage") << "\x7f" "ELF but not really";
  fs::permissions(dir_ / "garbage", fs::perms(0755));
  EXPECT_EQ(self_test(dir_ / "garbage"), "it could not be started: Exec format error");
}

TEST_F(SelfTestTest, AProgramThatHangsIsKilledWithWhatItStarted) {
  const fs::path pid_file = dir_ / "sleeper.pid";
  // The shell waits for a child of its own: both must be gone when the self-test returns.
  auto program = script("hangs", "sleep 60 & echo $! > '" + pid_file.string() + "'\nwait");
  // The limit is cut to one second to keep the test short. It still leaves the shell time to write
  // the sleeper's process id, which is read back below.
  EXPECT_EQ(self_test(program, std::chrono::seconds(1)), "it did not answer within 1 seconds");
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  // SIGKILL takes effect asynchronously: wait (bounded) until it is gone or a zombie.
  auto running = [&] {
    // The file starts with the process id, the command name in parentheses and a one-letter state.
    // "(sleep)" holds no space, so splitting at whitespace finds the state. Once the process is
    // gone the file can't be opened, the reads fail and the result is false.
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, comm, state;
    return static_cast<bool>(stat >> pid >> comm >> state) && state != "Z" && state != "X";
  };
  // At most 500 waits of 10 ms, about 5 seconds in all.
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace tevla
