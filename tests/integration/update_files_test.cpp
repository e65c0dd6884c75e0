// Writing the downloaded program beside the executable and swapping it in, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/update/executable_swap.h"

namespace tevla {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. A file that can't be opened gives an empty string, just
// like an empty file, so a test that needs to know about existence asks fs::exists or names()
// instead.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tevla-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The stream is a temporary, so the text is flushed and the file closed before
    // install_paths_for looks at it.
    std::ofstream(dir_ / "tevla") << "old program";
    auto paths = install_paths_for(dir_ / "tevla");
    ASSERT_TRUE(paths.ok()) << paths.error().message();
    paths_ = paths.value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The names are sorted because directory iteration has no defined order. Comparing the full list
  // also catches files a swap left behind, which checking single paths would miss.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  InstallPaths paths_;
};

// Asking through a symbolic link has to give paths beside the real program, not beside the link. A
// path that does not exist is an error.
TEST_F(UpdateFilesTest, PathsLiveBesideTheCanonicalExecutable) {
  fs::create_symlink(dir_ / "tevla", dir_ / "link");
  auto paths = install_paths_for(dir_ / "link");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->executable, fs::canonical(dir_ / "tevla"));
  EXPECT_EQ(paths->old, fs::canonical(dir_) / ".tevla-old");
  const std::string temporary = paths->temporary.filename().string();
  // rfind with position 0 tests for a prefix: with process id 42 the name must begin
  // ".tevla-update-42-". What follows the last dash is left open.
  EXPECT_EQ(temporary.rfind(".tevla-update-" + std::to_string(::getpid()) + "-", 0), 0u) << temporary;
  EXPECT_EQ(paths->temporary.parent_path(), fs::canonical(dir_));
  EXPECT_FALSE(install_paths_for(dir_ / "missing").ok());
}

TEST_F(UpdateFilesTest, TheNewFileIsCreatedNewAndExecutable) {
  ASSERT_TRUE(write_new_executable(paths_.temporary, "new program").ok());
  EXPECT_EQ(contents(paths_.temporary), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(paths_.temporary.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the check also fails if
  // one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A name that exists already is refused and left as it was, and so is a link, dangling or not.
  auto again = write_new_executable(paths_.temporary, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(contents(paths_.temporary), "new program");
  // The first target exists and the second does not, so opening through the link would overwrite a
  // file in one case and create one in the other. The checks after the loop show that neither
  // happened.
  for (const fs::path& target : {dir_ / "tevla", dir_ / "nowhere"}) {
    const fs::path link = dir_ / ".tevla-update-link";
    // Removes the link itself, not its target. In the first round there is nothing to remove,
    // which is not an error.
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_FALSE(write_new_executable(link, "evil").ok());
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(contents(dir_ / "tevla"), "old program");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// An old file is already there, so moving the current program aside has to replace it. The final
// listing shows that the temporary name is gone too, because that file became the executable.
TEST_F(UpdateFilesTest, SwapKeepsThePreviousAsOldAndReplacesAnEarlierOld) {
  std::ofstream(paths_.old) << "from an earlier update";
  ASSERT_TRUE(write_new_executable(paths_.temporary, "new program").ok());
  ASSERT_TRUE(swap_executable(paths_).ok());
  EXPECT_EQ(contents(dir_ / "tevla"), "new program");
  EXPECT_EQ(contents(paths_.old), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{".tevla-old", "tevla"}));
}

TEST_F(UpdateFilesTest, AFailedFinalRenameRollsBack) {
  // No temporary file: the rename into place fails after the executable was moved aside.
  auto swapped = swap_executable(paths_);
  ASSERT_FALSE(swapped.ok());
  // The caller gets the error of the rename that failed, even though the rollback after it
  // succeeded.
  EXPECT_EQ(swapped.error().message(), "No such file or directory");
  EXPECT_EQ(contents(dir_ / "tevla"), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"tevla"}));
}

// Run as the kept old file, the program is replaced in place; a failure leaves it where it was.
TEST_F(UpdateFilesTest, TheKeptOldProgramUpdatesItselfWithoutLosingAProgram) {
  // The program now has the very name that swaps use for the previous version, so the executable
  // and the old path coincide. Moving it aside would gain nothing, and the successful swap at the
  // end leaves one file with no older copy.
  fs::rename(dir_ / "tevla", dir_ / ".tevla-old");
  auto paths = install_paths_for(dir_ / ".tevla-old");
  ASSERT_TRUE(paths.ok());
  auto failed = swap_executable(*paths);  // no temporary file: the rename into place fails
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(contents(dir_ / ".tevla-old"), "old program");
  ASSERT_TRUE(write_new_executable(paths->temporary, "new program").ok());
  ASSERT_TRUE(swap_executable(*paths).ok());
  EXPECT_EQ(contents(dir_ / ".tevla-old"), "new program");
  EXPECT_EQ(names(), (std::vector<std::string>{".tevla-old"}));
}

TEST_F(UpdateFilesTest, AFailedFirstRenameRemovesTheTemporaryFile) {
  fs::create_directory(paths_.old);
  // A directory with something in it can be neither replaced by a file nor removed as an empty
  // one, so the executable can't be moved aside and the swap fails at its first step.
  std::ofstream(paths_.old / "keeps it from being removed") << "x";
  ASSERT_TRUE(write_new_executable(paths_.temporary, "new program").ok());
  EXPECT_FALSE(swap_executable(paths_).ok());
  EXPECT_EQ(contents(dir_ / "tevla"), "old program");
  EXPECT_FALSE(fs::exists(paths_.temporary));
}

}  // namespace
}  // namespace tevla
