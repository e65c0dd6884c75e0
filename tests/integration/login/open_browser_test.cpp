// open_browser with a stand-in `xdg-open` on PATH that records how it was started.
#include "client/login/browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tevla::login {
namespace {

namespace fs = std::filesystem;

class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tevla-xdg-open-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    record_ = folder_ / "record";
    // One line per argument count and argument, then where standard input and output go.
    std::ofstream script(folder_ / "xdg-open");
    // $$ stays the script's own process id inside $(...), so the links show the script's
    // descriptors and not the substitution's pipe. Both are read before output is redirected.
    // Writing to .tmp and renaming means that a record that exists is complete.
    script << "#!/bin/sh\n"
           << "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
           << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"$in\"; echo \"$out\"; }"
           << " > '" << record_.string() << ".tmp' && mv '" << record_.string() << ".tmp' '" << record_.string() << "'\n";
    // Closed before use: the text must be flushed, and Linux refuses to execute a file still open
    // for writing.
    script.close();
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_all);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    // The old PATH stays behind the folder because the script itself needs readlink and mv.
    setenv("PATH", (folder_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(folder_);
  }

  // The record once the stand-in has written it (it runs detached), or empty after 20 s.
  std::string wait_for_record() {
    for (int i = 0; i < 2000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
  fs::path record_;
  std::string saved_path_;
};

TEST_F(OpenBrowserTest, HandsTheUrlOverAsOneArgumentWithoutAShell) {
  // A shell would split this at the space and the semicolon and run the touch; the record's
  // leading 1 shows that it arrived as one argument.
  const std::string url = "https://example.test/device?code=AB CD&next=$(touch pwned);x='1'";
  ASSERT_TRUE(open_browser(url));
  EXPECT_EQ(wait_for_record(), "1\n" + url + "\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(folder_ / "pwned"));
}

TEST_F(OpenBrowserTest, OnlyHttpAndHttpsUrlsAreOpened) {
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "HTTPS://example.test/", " https://example.test/",
                          "ftp://example.test/", "-https://example.test/", ""}) {
    EXPECT_FALSE(open_browser(url)) << url;
  }
  EXPECT_TRUE(open_browser("http://127.0.0.1:8090/device"));
  EXPECT_EQ(wait_for_record(), "1\nhttp://127.0.0.1:8090/device\n/dev/null\n/dev/null\n");
}

TEST_F(OpenBrowserTest, NoHandlerOnPathMeansNotOpened) {
  setenv("PATH", (folder_ / "empty").c_str(), 1);
  EXPECT_FALSE(open_browser("https://example.test/"));
}

}  // namespace
}  // namespace tevla::login
