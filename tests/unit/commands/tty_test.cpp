// The terminal's pure decisions: which messages are resize requests, which shells are
// tried, and where a shell starts.
#include "commands/tty.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/files.h"

namespace travik::commands {
namespace {

// Anything that is not accepted as a resize counts as terminal input, so a malformed request gives
// no value rather than an error. The message has to begin with the brace itself, while white space
// after the object is allowed.
TEST(DecodeTTYResize, TellsResizeRequestsFromInput) {
  struct Case {
    std::string message;
    bool resize;
    // The defaults let rejected cases leave the sizes out; they are not compared for those.
    std::uint16_t cols = 0, rows = 0;
  };
  // Keys match regardless of case, but the value "resize" must match exactly. A size must be
  // written as a plain integer from 0 to 65535: 65536 does not fit in 16 bits, and 1e2 is refused
  // although it equals 100. A missing or null size gives 0 and does not reject the message.
  const Case cases[] = {
      {R"({"type":"resize","cols":100,"rows":40})", true, 100, 40},
      {"{\"type\":\"resize\",\"cols\":100,\"rows\":40}\r\n\t ", true, 100, 40},  // trailing white space
      {R"({"Type":"resize","COLS":1,"rOwS":2,"other":{"deep":[1,2,{"x":null}]}})", true, 1, 2},
      {"{\"type\":\"resize\",\"col\xC5\xBF\":7,\"rows\":8}", true, 7, 8},  // U+017F folds to 's'
      {R"({"type":"resize","cols":0,"rows":40})", true, 0, 40},
      {R"({"type":"resize"})", true, 0, 0},
      {R"({"type":"resize","cols":null,"rows":65535})", true, 0, 65535},
      {R"({"type":"resize","cols":5,"cols":6,"rows":1})", true, 6, 1},  // the last one wins
      {R"({"rows":3,"cols":4,"type":"resize"})", true, 4, 3},
      {R"( {"type":"resize","cols":100,"rows":40})", false},  // leading space
      {R"({"type":"resize","cols":-1,"rows":40})", false},
      {R"({"type":"resize","cols":65536,"rows":40})", false},
      {R"({"type":"resize","cols":1.5,"rows":40})", false},
      {R"({"type":"resize","cols":1e2,"rows":40})", false},
      {R"({"type":"resize","cols":"100","rows":40})", false},
      {R"({"type":"resize","cols":true,"rows":40})", false},
      {R"({"type":"Resize","cols":1,"rows":1})", false},
      {R"({"type":" resize","cols":1,"rows":1})", false},
      {R"({"type":1,"cols":1,"rows":1})", false},
      {R"({"cols":1,"rows":1})", false},
      {R"({"type":"resize","cols":1,"rows":1}x)", false},
      {R"({"type":"resize","cols":1,"rows":1}{})", false},
      {R"({"type":"resize",)", false},
      {"{", false},
      {"", false},
      {"ls\r", false},
      {R"(["resize"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::optional<ttyResize> got = decodeTTYResize(c.message);
    // Stops the test on a mismatch, so the fields below are read only when a value exists.
    ASSERT_EQ(got.has_value(), c.resize);
    if (!got) continue;
    EXPECT_EQ(got->type, "resize");
    EXPECT_EQ(got->cols, c.cols);
    EXPECT_EQ(got->rows, c.rows);
  }
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the old value, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty means the variable was unset before, which the destructor must tell apart from set to an
  // empty string.
  std::optional<std::string> old_;
};

// An unset or empty SHELL adds no candidate, and neither does /bin/bash, which is already first.
// /bin/sh is not filtered in the same way: as SHELL it appears twice.
TEST(TTYShellCandidates, BashFirstThenShellThenSh) {
  struct Case {
    const char* shell;  // nullptr: unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"/bin/bash", "/bin/sh"}},
      {"", {"/bin/bash", "/bin/sh"}},
      {"/bin/bash", {"/bin/bash", "/bin/sh"}},
      {"/usr/bin/zsh", {"/bin/bash", "/usr/bin/zsh", "/bin/sh"}},
      {"/bin/sh", {"/bin/bash", "/bin/sh", "/bin/sh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell ? c.shell : "(unset)");
    ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(ttyShellCandidates(), c.want);
  }
}

TEST(ResolveTTYWorkingDir, ProjectThenHomeThenWorkingDirectory) {
  auto tmp = base::TempDir::create("travik-tty-dir");
  ASSERT_TRUE(tmp.ok());
  const std::string project = tmp->path() + "/project";
  const std::string home = tmp->path() + "/home";
  const std::string file = tmp->path() + "/file";
  const std::string link = tmp->path() + "/link";
  ASSERT_TRUE(base::ensureDir(project).ok());
  ASSERT_TRUE(base::ensureDir(home).ok());
  ASSERT_TRUE(base::writeFileAtomic(file, "x").ok());
  ASSERT_EQ(::symlink(project.c_str(), link.c_str()), 0);
  // With a null buffer getcwd allocates the result, so it is copied and then freed.
  char* cwd = ::getcwd(nullptr, 0);
  const std::string here = cwd;
  std::free(cwd);
  struct Case {
    std::string project;
    const char* home;
    std::string want;
  };
  // Kept in a named string because the table stores only a pointer to its characters.
  const std::string missingHome = tmp->path() + "/missing";
  const Case cases[] = {
      {project, home.c_str(), project},
      {link, home.c_str(), link},  // a link to a directory counts
      {"", home.c_str(), home},
      {tmp->path() + "/missing", home.c_str(), home},
      {file, home.c_str(), home},  // not a directory
      {"", nullptr, here},
      {"", missingHome.c_str(), here},
  };
  // Each candidate must be an existing directory, otherwise the next is tried. With a regular file
  // as the project, home is used; with no project and a missing home, the result is the test's own
  // working directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " | " + (c.home ? c.home : "(unset)"));
    // Lives for one iteration, so HOME is restored before the next case.
    ScopedEnv homeEnv("HOME", c.home);
    EXPECT_EQ(resolveTTYWorkingDir(c.project), c.want);
  }
}

TEST(StartTTYShell, StartsBashOnA120By32Terminal) {
  auto tmp = base::TempDir::create("travik-tty-shell");
  ASSERT_TRUE(tmp.ok());
  auto shell = startTTYShell(tmp->path());
  ASSERT_TRUE(shell.ok()) << shell.error().text();
  auto size = shell->pty.size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->rows, 32);
  EXPECT_EQ(size->cols, 120);
  // The terminal may echo the typed line, so END is written in two quoted halves and appears
  // joined only in the real output. The final exit ends the shell and with it the read loop.
  ASSERT_TRUE(shell->pty.write("printf '%s:%s:%s' \"$0\" \"$PWD\" \"$TERM\"; echo \"E\"\"ND\"; exit\n").ok());
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = shell->pty.read(buffer, sizeof buffer);
    // After the shell exits, the read may report end of file or an error, depending on the
    // platform; both end the output.
    if (!n.ok() || *n == 0) break;
    out.append(buffer, *n);
  }
  // printf adds no line break, so END follows the terminal type directly. The match proves the
  // shell, its directory and TERM together.
  EXPECT_NE(out.find("/bin/bash:" + tmp->path() + ":xterm-256color" + "END"), std::string::npos) << out;
  // Waits only after the output is drained, so the shell cannot be stuck writing to a full
  // terminal.
  auto status = shell->process.wait(base::Context::background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace travik::commands
