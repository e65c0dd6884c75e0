#include "client/update/update_hint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tevla {
namespace {

namespace fs = std::filesystem;

// Runs `check` in a child process as the unprivileged user 65534 (root ignores file modes);
// returns its exit status.
int run_as_nobody(const std::function<int()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ElevationProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tevla-elevation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    executable_ = dir_ / "tevla";
    std::ofstream(executable_) << "binary";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool probe_left_behind() const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind(".tevla-elevation-probe-", 0) == 0) return true;
    }
    return false;
  }

  fs::path dir_;
  fs::path executable_;
};

TEST_F(ElevationProbeTest, WritableFolderNeedsNoElevationAndLeavesNoProbe) {
  EXPECT_FALSE(needs_elevation_for(executable_));
  EXPECT_FALSE(probe_left_behind());
}

TEST_F(ElevationProbeTest, FolderTheUserMayNotWriteNeedsElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  auto probe = [this] { return needs_elevation_for(executable_) ? 1 : 0; };
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(run_as_nobody(probe), 1);
  ::chmod(dir_.c_str(), 0777);
  EXPECT_EQ(run_as_nobody(probe), 0);
  EXPECT_FALSE(probe_left_behind());
}

TEST_F(ElevationProbeTest, MissingOrUnresolvablePathsAnswerNo) {
  EXPECT_FALSE(needs_elevation_for(dir_ / "missing" / "tevla"));
  EXPECT_FALSE(needs_elevation_for(""));
}

TEST(UpdateHint, NoteOnlyWhenTheExecutablesFolderIsNotWritable) {
  auto hint = update_hint();
  EXPECT_EQ(hint.command, "tevla update");
  EXPECT_EQ(hint.elevation_note.has_value(), needs_elevation());
  if (::geteuid() != 0) return;
  // As root the test binary's folder is writable: no note.
  EXPECT_FALSE(hint.elevation_note.has_value());
  // As an unprivileged user the same folder (root's, mode 755) refuses the probe: the note. A
  // tree checked out below a folder that user cannot enter (mktemp -d: mode 700) leaves the path
  // unresolvable for them, which answers no (see MissingOrUnresolvablePathsAnswerNo).
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  if (run_as_nobody([&] { return ::access(folder.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
    GTEST_SKIP() << folder << " is out of an unprivileged user's reach";
  }
  int status = run_as_nobody([] {
    auto as_user = update_hint();
    return as_user.command == "tevla update" &&
                   as_user.elevation_note == "This needs an elevated (Administrator) terminal."
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tevla
