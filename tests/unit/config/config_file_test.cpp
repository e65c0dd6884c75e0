/*
 * Exercises loading and saving of the configuration file on a real file system, with HOME
 * redirected to a temporary folder for each test. A test typically writes a starting file, calls a
 * load or save function, then inspects the bytes, the permissions and any left-over names in the
 * folder. Together they pin down the promises of a save: known keys survive, a file that does not
 * load is left alone, and a failed write changes nothing. HOME, the umask, resource limits and
 * signal handlers belong to the whole process, so whatever a test changes there has to be put
 * back.
 */
#include "common/config/config_file.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/config/config_path.h"

namespace tevla {
namespace {

namespace fs = std::filesystem;

// HOME pointed at a fresh temporary folder for the test's lifetime.
class TemporaryHome : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tevla-home-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the real
    // folder name is known only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // The value is copied before setenv runs, since the pointer from getenv may not outlive that
    // change. An unset HOME stays an empty optional, which lets TearDown remove the variable again
    // instead of setting it to an empty text.
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // Uses the stored path and not HOME, so the cleanup still finds the folder after a test has
    // pointed HOME elsewhere.
    fs::remove_all(home_);
  }

  fs::path folder() const { return home_ / ".tevla"; }
  fs::path file() const { return folder() / "config.yaml"; }

  void write_file(const std::string& text) {
    fs::create_directories(folder());
    // The temporary stream closes at the end of the statement, so the text has reached the file
    // before the code under test opens it.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Names in the folder besides config.yaml (left-over temporary files).
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    // The iterator throws when the folder does not exist, so call this only after something has
    // created it.
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename() != "config.yaml") names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Keeps the nine permission bits only, which makes the result comparable with an octal value
  // such as 0600.
  unsigned mode() const { return static_cast<unsigned>(fs::status(file()).permissions()) & 0777; }

  fs::path home_;
  std::optional<std::string> saved_home_;
};

using ConfigFile = TemporaryHome;

TEST_F(ConfigFile, PathCreatesTheFolderButNoFile) {
  auto path = config_path();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, file());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(config_path_label(path), file().string());
  EXPECT_EQ(*display_config_path(path), file().string());
}

// Loading creates the folder but no file, and a missing file counts as an empty record, unlike a
// file that exists but is empty. The first save writes only the key that is set.
TEST_F(ConfigFile, NoFileLoadsEmptyThenProjectChoiceWritesOneLine) {
  auto loaded = load_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, Config{});
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(save_project_choice("shop").ok());
  EXPECT_EQ(read_file(), "project: shop\n");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(strays().empty());
}

// A save rewrites the file from the parsed record. That is why the comment and the unknown key
// disappear, and why the keys come out in a fixed order instead of the order they had.
TEST_F(ConfigFile, UnknownKeysDroppedKnownKeysKeptInOrder) {
  write_file("project: old\ntheme: dark\ninspect: false\napi_key: k1\n# note\ndefault_port: 3000\n");
  ASSERT_TRUE(save_project_choice("new").ok());
  EXPECT_EQ(read_file(), "api_key: k1\ndefault_port: 3000\ninspect: false\nproject: new\n");
  ASSERT_TRUE(save_project_choice(std::nullopt).ok());
  EXPECT_EQ(read_file(), "api_key: k1\ndefault_port: 3000\ninspect: false\n");
}

// An empty text does not load, so removing the last key has to leave something that still parses
// as a record without keys.
TEST_F(ConfigFile, ProjectRemovalLeavingNothingStillLoads) {
  write_file("project: only\n");
  ASSERT_TRUE(save_project_choice(std::nullopt).ok());
  auto loaded = load_config();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, Config{});
}

TEST_F(ConfigFile, SaveSetsOwnerOnlyModeOverAnExistingFile) {
  write_file("api_key: old\n");
  fs::permissions(file(), fs::perms(0644));
  // With a umask of 0 nothing masks the mode of a new file, so 0600 can only come from the save
  // itself. The old umask returns before the first assertion, which could otherwise leave the
  // function early.
  mode_t old_umask = ::umask(0);
  Config config = *load_config_checked();
  Status saved = set_api_key_and_save(config, "new");
  ::umask(old_umask);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(config.api_key, "new");
  EXPECT_EQ(read_file(), "api_key: new\n");
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(ConfigFile, LoadErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"api_key: a\napi_key: b\n", "duplicate field `api_key` at line 2 column 1"},
      {"", "no YAML document in the file"},
      {"api_key: \xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto loaded = load_config_checked();
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidData);
  }
}

// The fallback is a wholly empty record: the first api_key, read before the duplicate was met,
// must not leak into it.
TEST_F(ConfigFile, FallbackWarnsAndReturnsEveryKeyAbsent) {
  write_file("api_key: a\napi_key: b\n");
  std::vector<std::string> warnings;
  Config config = load_config_or_default([&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(config, Config{});
  EXPECT_EQ(warnings, std::vector<std::string>{"Could not load config: duplicate field `api_key` at line 2 column 1"});

  write_file("inspect_port: 4041\n");
  warnings.clear();
  config = load_config_or_default([&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(config.inspect_port, 4041);
  EXPECT_TRUE(warnings.empty());
}

// The saving functions must refuse when the existing file does not load, because a rewrite would
// lose what the user had there. This includes save_config, which is handed a complete record, and
// it includes the empty file.
TEST_F(ConfigFile, FileThatDoesNotLoadIsNeverRewritten) {
  const std::string broken[] = {"api_key: a\napi_key: b\ntheme: x\n", "default_port: 70000\n", "", "- a\n- b\n",
                                "api_key: \xff\xfe\n"};
  for (const auto& text : broken) {
    write_file(text);
    EXPECT_FALSE(save_project_choice("shop").ok());
    EXPECT_FALSE(save_project_choice(std::nullopt).ok());
    Config fallback;  // as a careless caller would pass the fallback record
    EXPECT_FALSE(set_api_key_and_save(fallback, "k").ok());
    EXPECT_FALSE(save_config(Config{.project = "p"}).ok());
    EXPECT_EQ(read_file(), text);
    EXPECT_TRUE(strays().empty());
  }
}

TEST_F(ConfigFile, FailedWriteLeavesTheOldFileWhole) {
  const std::string original = "api_key: short\nproject: keep\n";
  write_file(original);
  Config config = *load_config_checked();
  // Files may not grow beyond 16 bytes: the new text cannot be written completely.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the save can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise a reduced hard
  // limit again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and judged after the limit and the handler are restored, because a failing
  // ASSERT returns at once.
  Status status = set_api_key_and_save(config, std::string(200, 'k'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(read_file(), original);
  EXPECT_TRUE(strays().empty());
}

// A save that replaced the path itself would turn the link into a plain file and leave the real
// one outdated, so the new text has to land in the target.
TEST_F(ConfigFile, LinkedFileStaysLinked) {
  fs::create_directories(folder());
  fs::path real = home_ / "dotfiles-config.yaml";
  std::ofstream(real) << "region: eu\n";
  fs::create_symlink(real, file());
  ASSERT_TRUE(save_project_choice("shop").ok());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(), "region: eu\nproject: shop\n");  // read through the link

  // A link whose file is not there yet: the file is made where it points, the link kept.
  fs::remove(real);
  // Removes the link itself, not what it points to.
  fs::remove(file());
  // A relative target is resolved from the folder holding the link, so ".." leads from .tevla to
  // the temporary home.
  fs::create_symlink("../dotfiles-config.yaml", file());
  ASSERT_TRUE(save_project_choice("shop").ok());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::is_regular_file(real));
  EXPECT_EQ(read_file(), "project: shop\n");
}

// When no path can be made, the label falls back to a fixed text for messages, while the functions
// that need the real path pass on a failure.
TEST_F(ConfigFile, FolderThatCannotBeCreated) {
  // HOME is a regular file: the folder cannot be made inside it.
  fs::path not_a_folder = home_ / "plain-file";
  std::ofstream(not_a_folder) << "x";
  ::setenv("HOME", not_a_folder.c_str(), 1);
  auto path = config_path();
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().message().find(".tevla"), std::string::npos) << path.error().message();
  EXPECT_EQ(config_path_label(path), "~/.tevla/config.yaml");
  EXPECT_FALSE(display_config_path(path).ok());
  EXPECT_FALSE(load_config().ok());
  EXPECT_FALSE(save_config(Config{}).ok());
}

}  // namespace
}  // namespace tevla
