// The pure parts of git-credential: line splitting and request parsing, the
// .gitconfig rewrite, remote selection and parsing, and the file-edit install.
#include "commands/git_credential.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/files.h"

namespace travik::commands {
namespace {

using Attributes = CredentialAttributes;

// Hands out `text` at most `chunk` bytes per read, then end of input or `failAtEnd`.
ByteReader chunkedReader(std::string text, size_t chunk,
                         std::optional<std::string> failAtEnd = std::nullopt) {
  auto offset = std::make_shared<size_t>(0);
  return
      [text = std::move(text), chunk, failAtEnd, offset](char* buffer, size_t size) -> base::Result<size_t> {
        if (*offset == text.size()) {
          if (failAtEnd) return base::Error(*failAtEnd);
          return size_t{0};
        }
        size_t n = std::min({chunk, size, text.size() - *offset});
        std::memcpy(buffer, text.data() + *offset, n);
        *offset += n;
        return n;
      };
}

TEST(SplitCredentialLines, Steps) {
  struct Case {
    std::string data;
    bool atEOF;
    size_t advance;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"a=b\nrest", false, 4, "a=b"},
      {"a=b\r\nrest", false, 5, "a=b"},
      {"a=b\r\r\n", false, 6, "a=b\r"},               // one CR only
      {std::string("a=b\0c\n", 6), false, 4, "a=b"},  // NUL ends a line before a later LF
      {"\n", false, 1, ""},
      {"a=b", false, 0, std::nullopt},  // more input needed
      {"a=b\r", true, 4, "a=b\r"},      // last line at end of input keeps its CR
      {"", true, 0, std::nullopt},      // end of the scan
      {"", false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SplitResult r = splitCredentialLines(c.data, c.atEOF);
    EXPECT_EQ(r.advance, c.advance) << c.data;
    EXPECT_EQ(r.line.has_value(), c.line.has_value()) << c.data;
    if (r.line && c.line) {
      EXPECT_EQ(std::string(*r.line), *c.line) << c.data;
    }
  }
}

TEST(ParseCredentialInput, Attributes) {
  struct Case {
    std::string name;
    std::string input;
    Attributes want;
  };
  const Case cases[] = {
      {"plain",
       "protocol=https\nhost=git.example.com\npath=o/r.git\n\n",
       {{"protocol", "https"}, {"host", "git.example.com"}, {"path", "o/r.git"}}},
      {"spaces trimmed", "  protocol  =  https \t\n\n", {{"protocol", "https"}}},
      {"stops at the empty line", "protocol=https\n\nhost=late\n", {{"protocol", "https"}}},
      {"CR LF", "protocol=https\r\nhost=h\r\n\r\nhost=late\r\n", {{"protocol", "https"}, {"host", "h"}}},
      {"NUL terminated",
       std::string("protocol=https\0host=h\0\0host=late\0", 33),
       {{"protocol", "https"}, {"host", "h"}}},
      {"skipped lines", "=x\nnoequals\nprotocol=https\n", {{"protocol", "https"}}},
      {"value keeps later equals", "path=a=b=c\n", {{"path", "a=b=c"}}},
      {"later key wins", "host=first\nhost=second\n", {{"host", "second"}}},
      {"no final empty line", "protocol=https\nhost=h", {{"protocol", "https"}, {"host", "h"}}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1 << 16}}) {
      ParsedCredentialInput got = parseCredentialInput(chunkedReader(c.input, chunk));
      EXPECT_FALSE(got.error) << c.name << ": " << got.error->text();
      EXPECT_EQ(got.attributes, c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(ParseCredentialInput, LineLengthLimit) {
  // 65535 bytes and the line feed fill the buffer exactly: accepted.
  std::string fits = "path=" + std::string(kMaxCredentialLine - 6, 'x') + "\nprotocol=https\n";
  ParsedCredentialInput ok = parseCredentialInput(chunkedReader(fits, 4096));
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.attributes.at("path").size(), kMaxCredentialLine - 6);
  EXPECT_EQ(ok.attributes.at("protocol"), "https");

  // One byte more: the scan stops with an error, keeping what came before.
  std::string tooLong = "host=h\npath=" + std::string(kMaxCredentialLine - 5, 'x') + "\nprotocol=https\n";
  ParsedCredentialInput bad = parseCredentialInput(chunkedReader(tooLong, 4096));
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->text().find("line too long"), std::string::npos) << bad.error->text();
  EXPECT_EQ(bad.attributes, (Attributes{{"host", "h"}}));
}

TEST(ParseCredentialInput, ReadErrorKeepsWhatWasRead) {
  ParsedCredentialInput got =
      parseCredentialInput(chunkedReader("host=h\nprotocol=https", 5, "read /dev/stdin: EIO"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "read /dev/stdin: EIO");
  EXPECT_EQ(got.attributes, (Attributes{{"host", "h"}, {"protocol", "https"}}));
}

const std::string kCredentialLines =
    "\thelper = cache --timeout=3600\n\thelper = !travik git-credential\n\tuseHttpPath = true";
const std::string kGitlabSection = "[url \"https://gitlab.com/\"]\n\tinsteadOf = git@gitlab.com:";
const std::string kGithubSection = "[url \"https://github.com/\"]\n\tinsteadOf = git@github.com:";

TEST(RewriteGitconfigCredential, Table) {
  struct Case {
    std::string name;
    std::string input;
    std::string install;
    std::string uninstall;
  };
  const Case cases[] = {
      {"worked example",
       "[user]\n\tname = Dev\n[credential]\n\thelper = store\n[http]\n\tsslVerify = false\n",
       "[user]\n\tname = Dev\n[credential]\n" + kCredentialLines + "\n[http]\n\tproactiveAuth = basic\n" +
           "\tsslVerify = false\n\n" + kGitlabSection + "\n\n" + kGithubSection,
       "[user]\n\tname = Dev\n[credential]\n[http]\n\tsslVerify = false\n"},
      {"empty", "",
       "\n[credential]\n" + kCredentialLines + "\n\n[http]\n\tproactiveAuth = basic\n\n" + kGitlabSection +
           "\n\n" + kGithubSection,
       ""},
      {"capitalised section is not ours", "[Credential]\n\thelper = store",
       "[Credential]\n\thelper = store\n\n[credential]\n" + kCredentialLines +
           "\n\n[http]\n\tproactiveAuth = basic\n\n" + kGitlabSection + "\n\n" + kGithubSection,
       "[Credential]\n\thelper = store"},
      {"CR LF lines", "[credential]\r\n\thelper = store\r\n[http]\r\n\tproactiveAuth = negotiate\r\n",
       "[credential]\r\n" + kCredentialLines + "\n[http]\r\n\tproactiveAuth = basic\n\n" + kGitlabSection +
           "\n\n" + kGithubSection,
       "[credential]\r\n[http]\r\n"},
      {"section twice",
       "[credential]\n\thelper = a\n[core]\n\teditor = vi\n[credential]\n\tHELPER=b\n\thelperish = c\n",
       "[credential]\n" + kCredentialLines + "\n[core]\n\teditor = vi\n[credential]\n\n[http]\n" +
           "\tproactiveAuth = basic\n\n" + kGitlabSection + "\n\n" + kGithubSection,
       "[credential]\n[core]\n\teditor = vi\n[credential]\n"},
      {"comments and other keys kept",
       "# mine\n[credential]\n; note\n\tusername = me\n\tUseHttpPath = false\n[core]\n\tproactiveAuth = "
       "keep\n",
       "# mine\n[credential]\n" + kCredentialLines +
           "\n; note\n\tusername = me\n[core]\n\tproactiveAuth = keep\n\n" +
           "[http]\n\tproactiveAuth = basic\n\n" + kGitlabSection + "\n\n" + kGithubSection,
       "# mine\n[credential]\n; note\n\tusername = me\n[core]\n\tproactiveAuth = keep\n"},
      {"subsection and header with comment clear the section",
       "[credential \"https://x\"]\n\thelper = x\n[credential] # c\n\thelper = y\n",
       "[credential \"https://x\"]\n\thelper = x\n[credential] # c\n\thelper = y\n\n[credential]\n" +
           kCredentialLines + "\n\n[http]\n\tproactiveAuth = basic\n\n" + kGitlabSection + "\n\n" +
           kGithubSection,
       "[credential \"https://x\"]\n\thelper = x\n[credential] # c\n\thelper = y\n"},
      {"rewrite sections emptied and refilled", kGithubSection + "\n\tinsteadOf = ssh://git@github.com/\n",
       kGithubSection + "\n\n[credential]\n" + kCredentialLines + "\n\n[http]\n\tproactiveAuth = basic\n\n" +
           kGitlabSection,
       "[url \"https://github.com/\"]\n"},
  };
  for (const Case& c : cases) {
    const std::string installed = rewriteGitconfigCredential(c.input, false);
    EXPECT_EQ(installed, c.install) << c.name;
    EXPECT_EQ(rewriteGitconfigCredential(c.input, true), c.uninstall) << c.name;
    EXPECT_EQ(rewriteGitconfigCredential(installed, false), installed)
        << c.name << ": install is not idempotent";
  }
  // Uninstall of the worked example's install output, as documented.
  EXPECT_EQ(
      rewriteGitconfigCredential(cases[0].install, true),
      "[user]\n\tname = Dev\n[credential]\n[http]\n\tsslVerify = false\n\n[url \"https://gitlab.com/\"]\n\n"
      "[url \"https://github.com/\"]");
}

TEST(FetchRemoteName, Table) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "origin"},
      {{"--prune", "upstream", "main"}, "upstream"},
      {{"", "-v", "--tags"}, "origin"},
      {{"--depth", "1"}, "1"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(fetchRemoteName(args), want);
}

TEST(ParseGitHTTPSRemote, Table) {
  struct Case {
    std::string url;
    bool ok;
    GitRemote want;
  };
  const Case cases[] = {
      {"https://git.example.com/org/repo.git",
       true,
       {"https", "git.example.com", "org/repo.git", "https://git.example.com/org/repo.git"}},
      {"HTTP://user:secret@git.example.com:8443/org/repo.git?x=1#frag",
       true,
       {"http", "git.example.com:8443", "org/repo.git", "http://git.example.com:8443/org/repo.git"}},
      {"https://git.example.com/org/my%20repo.git",
       true,
       {"https", "git.example.com", "org/my repo.git", "https://git.example.com/org/my%20repo.git"}},
      {"https://git.example.com", true, {"https", "git.example.com", "", "https://git.example.com/"}},
      {"https://[::1]:3000/r", true, {"https", "[::1]:3000", "r", "https://[::1]:3000/r"}},
      {"git@github.com:org/repo.git", false, {}},
      {"ssh://git@github.com/org/repo.git", false, {}},
      {"/srv/git/repo.git", false, {}},
  };
  for (const Case& c : cases) {
    auto got = parseGitHTTPSRemote(c.url);
    ASSERT_EQ(got.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got->scheme, c.want.scheme) << c.url;
    EXPECT_EQ(got->host, c.want.host) << c.url;
    EXPECT_EQ(got->path, c.want.path) << c.url;
    EXPECT_EQ(got->configURL, c.want.configURL) << c.url;
  }
  EXPECT_EQ(parseGitHTTPSRemote("ssh://git@github.com/o/r").error().text(), "not an http(s) remote");
}

TEST(GitExtraHeaderEnv, BasicAuthorizationForThatRemoteOnly) {
  auto remote = parseGitHTTPSRemote("HTTPS://user:secret@git.example.com:8443/org/my%20repo.git?x=1#f");
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(gitExtraHeaderEnv(*remote, "x-access-token", "ghs_abc"),
            (std::vector<std::string>{
                "GIT_CONFIG_COUNT=1",
                "GIT_CONFIG_KEY_0=http.https://git.example.com:8443/org/my%20repo.git.extraHeader",
                "GIT_CONFIG_VALUE_0=Authorization: Basic eC1hY2Nlc3MtdG9rZW46Z2hzX2FiYw=="}));
}

// installViaFileEdit reads HOME; each test points it at a directory of its own.
class FileEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-gitconfig");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    home_ = std::move(*dir);
    const char* old = std::getenv("HOME");
    oldHome_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_)
      ::setenv("HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::string path(const std::string& name) const { return home_.path() + "/" + name; }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // Every name in the directory, to show that no temporary file is left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(home_.path().c_str());
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  base::TempDir home_;
  std::optional<std::string> oldHome_;
};

TEST_F(FileEdit, NewFileIsPrivateAndUninstallLeavesItEmpty) {
  const mode_t oldMask = ::umask(0);
  ASSERT_TRUE(installViaFileEdit(false).ok());
  ::umask(oldMask);
  EXPECT_EQ(modeOf(path(".gitconfig")) & 07777, 0600u);
  EXPECT_EQ(*base::readFile(path(".gitconfig")), rewriteGitconfigCredential("", false));
  ASSERT_TRUE(installViaFileEdit(true).ok());
  EXPECT_EQ(*base::readFile(path(".gitconfig")),
            "\n[credential]\n\n[http]\n\n[url \"https://gitlab.com/\"]\n\n"
            "[url \"https://github.com/\"]");
  ASSERT_TRUE(base::removeAll(path(".gitconfig")).ok());
  ASSERT_TRUE(installViaFileEdit(true).ok());
  EXPECT_EQ(*base::readFile(path(".gitconfig")), "");
  EXPECT_EQ(names(), std::vector<std::string>{".gitconfig"});
}

TEST_F(FileEdit, ExistingFileKeepsItsPermissionsWhateverTheUmask) {
  const std::string before = "[user]\n\tname = Dev\n";
  ASSERT_TRUE(base::writeFileAtomic(path(".gitconfig"), before).ok());
  ASSERT_EQ(::chmod(path(".gitconfig").c_str(), 0664), 0);
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(installViaFileEdit(false).ok());
  ::umask(oldMask);
  EXPECT_EQ(modeOf(path(".gitconfig")) & 07777, 0664u);
  EXPECT_EQ(*base::readFile(path(".gitconfig")), rewriteGitconfigCredential(before, false));
  EXPECT_EQ(names(), std::vector<std::string>{".gitconfig"});
}

TEST_F(FileEdit, SymbolicLinkStaysAndItsTargetIsReplaced) {
  ASSERT_TRUE(base::ensureDir(path("dotfiles")).ok());
  ASSERT_TRUE(base::writeFileAtomic(path("dotfiles/gitconfig"), "[core]\n\teditor = vi\n", 0640).ok());
  ASSERT_EQ(::symlink("dotfiles/gitconfig", path(".gitconfig").c_str()), 0);
  ASSERT_TRUE(installViaFileEdit(false).ok());
  EXPECT_TRUE(S_ISLNK(modeOf(path(".gitconfig"))));
  EXPECT_EQ(*base::readFile(path("dotfiles/gitconfig")),
            rewriteGitconfigCredential("[core]\n\teditor = vi\n", false));

  // A link to a file not made yet: the file is created where the link points.
  ASSERT_TRUE(base::removeAll(path("dotfiles/gitconfig")).ok());
  ASSERT_TRUE(installViaFileEdit(false).ok());
  EXPECT_TRUE(S_ISLNK(modeOf(path(".gitconfig"))));
  EXPECT_EQ(*base::readFile(path("dotfiles/gitconfig")), rewriteGitconfigCredential("", false));
}

TEST_F(FileEdit, Errors) {
  // A directory in place of the file: reading fails and nothing is written.
  ASSERT_TRUE(base::ensureDir(path(".gitconfig")).ok());
  auto status = installViaFileEdit(false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(),
            "reading " + path(".gitconfig") + ": read " + path(".gitconfig") + ": is a directory");
  EXPECT_TRUE(S_ISDIR(modeOf(path(".gitconfig"))));

  ::setenv("HOME", "", 1);
  status = installViaFileEdit(false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "finding home directory: $HOME is not defined");
}

}  // namespace
}  // namespace travik::commands
