// Installing the helper into git's global configuration, through `git config` or, when
// git is not installed yet, by rewriting ~/.gitconfig line by line.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/exitstatus.h"
#include "base/files.h"
#include "base/lookpath.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/strings.h"
#include "commands/git_credential.h"
#include "commands/output.h"

namespace travik::commands {

// Registers or removes the credential helper and the ssh-to-https rewrites in the user's global
// git configuration. When git is found, a series of `git config` calls does the work; otherwise
// the configuration file is located through its symbolic links, read, rewritten in memory and
// replaced. Both routes draw on this table and the same helper strings, so a change to the
// settings of one has to be made in the other as well.
const URLRewrite kURLRewrites[2] = {
    {"https://gitlab.com/", "git@gitlab.com:", "gitlab ssh→https"},
    {"https://github.com/", "git@github.com:", "github ssh→https"},
};

namespace {

// Names the same setting as rewriteHeader, in the form `git config` takes. git ends the section at
// the first dot and starts the variable after the last one, so the dots inside the host name do no
// harm.
std::string rewriteKey(const URLRewrite& rewrite) {
  return "url." + std::string(rewrite.httpsBase) + ".insteadOf";
}

std::string rewriteHeader(const URLRewrite& rewrite) {
  return "[url \"" + std::string(rewrite.httpsBase) + "\"]";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Yields one element more than there are line feeds: "a\nb\n" gives "a", "b" and "". joinLines
// therefore restores an unchanged text byte for byte, including whether it ended with a line feed.
std::vector<std::string> splitLines(std::string_view content) {
  std::vector<std::string> lines;
  for (;;) {
    size_t end = content.find('\n');
    lines.emplace_back(content.substr(0, end));
    if (end == std::string_view::npos) return lines;
    content.remove_prefix(end + 1);
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Puts `body` right after the first `header` line, or appends a new section (after an
// empty separator line unless the text already ends with one).
void insertSection(std::vector<std::string>& lines, const std::string& header,
                   const std::vector<std::string>& body) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::trimSpace(lines[i]) == header) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, body.begin(), body.end());
      return;
    }
  }
  if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
  lines.push_back(header);
  lines.insert(lines.end(), body.begin(), body.end());
}

// The file a path names after following symbolic links, also when the last one dangles
// (the file is then created where the link points). Replacing the link itself would cut
// it loose from the dotfile manager that owns it.
base::Result<std::string> resolveLinks(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and hide the hop. ENOENT is a
    // result, not a failure: the path is where a new file belongs.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return base::osError("lstat", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return base::osError("readlink", path, errno);
    std::string next(target, static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /home/u/.gitconfig pointing to
    // dotfiles/git becomes /home/u/dotfiles/git.
    if (next.empty() || next[0] != '/') {
      size_t slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = std::move(next);
  }
  return base::osError("open", path, ELOOP);
}

}  // namespace

// Drops the managed settings first and, when installing, puts them back, so a second install does
// not pile up duplicates. The flags tell which section the current line belongs to and change at
// each header. A header with a subsection, such as [credential "x"], does not match, so its own
// helpers stay.
std::string rewriteGitconfigCredential(std::string_view content, bool uninstall) {
  std::vector<std::string> kept;
  bool inCredential = false, inHTTP = false, inRewrite = false;
  for (std::string& line : splitLines(content)) {
    std::string_view t = base::trimSpace(line);
    if (!t.empty() && t[0] == '[') {
      inCredential = t == "[credential]";
      inHTTP = t == "[http]";
      inRewrite = false;
      for (const URLRewrite& rewrite : kURLRewrites) inRewrite = inRewrite || t == rewriteHeader(rewrite);
    }
    const std::string l = lower(t);
    // Variable names in git configuration ignore case, hence the comparison on the lowered copy;
    // the line itself is kept as written.
    const bool drop = (inCredential && (startsWith(l, "helper") || startsWith(l, "usehttppath"))) ||
                      (inHTTP && startsWith(l, "proactiveauth")) || (inRewrite && startsWith(l, "insteadof"));
    if (!drop) kept.push_back(std::move(line));
  }
  if (uninstall) return joinLines(kept);

  // git asks helpers in file order, so the cache comes first and can answer without a request to
  // the platform. useHttpPath makes git include the repository path, which runCredentialGet passes
  // on; by default git leaves it out for HTTP remotes.
  insertSection(kept, "[credential]",
                {"\thelper = " + std::string(kCacheHelper), "\thelper = " + std::string(kTravikHelper),
                 "\tuseHttpPath = true"});
  insertSection(kept, "[http]", {"\tproactiveAuth = basic"});
  for (const URLRewrite& rewrite : kURLRewrites) {
    insertSection(kept, rewriteHeader(rewrite), {"\tinsteadOf = " + std::string(rewrite.sshPrefix)});
  }
  return joinLines(kept);
}

base::Status runGitConfigCmd(const std::string& gitPath, const std::vector<std::string>& args) {
  base::SpawnOptions options;
  options.argv = {gitPath, "config"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinSpec = base::StdioSpec::devNull();
  options.stdoutSpec = base::StdioSpec::devNull();
  TRAVIK_TRY_ASSIGN(base::Child child, base::Child::spawn(options));
  TRAVIK_TRY_ASSIGN(const int status, child.wait(base::Context::background()));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::Error(base::describeWaitStatus(status));
}

base::Status installViaGitConfig(const std::string& gitPath, bool uninstall) {
  if (uninstall) {
    // Each step may fail for a key that is not set; that is the state being asked for.
    (void)runGitConfigCmd(gitPath, {"--global", "--unset-all", "credential.helper"});
    (void)runGitConfigCmd(gitPath, {"--global", "--unset", "credential.useHttpPath"});
    (void)runGitConfigCmd(gitPath, {"--global", "--unset", "http.proactiveAuth"});
    for (const URLRewrite& rewrite : kURLRewrites) {
      (void)runGitConfigCmd(gitPath, {"--global", "--unset", rewriteKey(rewrite)});
    }
    return writeStdout("travik git-credential helper uninstalled\n");
  }

  struct Step {
    std::vector<std::string> args;
    std::string what;
  };
  // The order of the first two steps matters: --replace-all reduces existing helpers to the cache
  // entry, then --add appends the second. Swapped, the replacement would wipe out the helper just
  // added.
  std::vector<Step> steps = {
      {{"--global", "--replace-all", "credential.helper", std::string(kCacheHelper)},
       "credential.helper (cache)"},
      {{"--global", "--add", "credential.helper", std::string(kTravikHelper)}, "credential.helper (travik)"},
      {{"--global", "credential.useHttpPath", "true"}, "credential.useHttpPath"},
      {{"--global", "http.proactiveAuth", "basic"}, "http.proactiveAuth"},
  };
  for (const URLRewrite& rewrite : kURLRewrites) {
    steps.push_back({{"--global", rewriteKey(rewrite), std::string(rewrite.sshPrefix)},
                     "url.insteadOf (" + std::string(rewrite.what) + ")"});
  }
  // Stops at the first failure and leaves the earlier steps in place; running the install again
  // starts over from the replacement.
  for (const Step& step : steps) {
    if (auto ran = runGitConfigCmd(gitPath, step.args); !ran.ok()) {
      return base::Error::wrap("setting " + step.what, ran.error());
    }
  }
  return writeStdout("travik git-credential helper installed\n");
}

base::Status installViaFileEdit(bool uninstall) {
  std::string home = base::getenvString("HOME");
  if (home.empty()) return base::Error::wrap("finding home directory", base::Error("$HOME is not defined"));
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const std::string path = (home == "/" ? "" : home) + "/.gitconfig";

  auto target = resolveLinks(path);
  if (!target.ok()) return base::Error::wrap("reading " + path, target.error());
  std::string content;
  mode_t mode = 0600;
  // A missing file counts as empty text and is created with mode 0600. Any other read error must
  // stop here, or the write below would replace settings that could not be read.
  if (auto read = base::readFile(*target); read.ok()) {
    content = std::move(*read);
    struct stat st;
    if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (const auto* os = read.error().as<base::OsError>(); os == nullptr || os->errnum() != ENOENT) {
    return base::Error::wrap("reading " + path, read.error());
  }

  // A new file beside the old one, renamed over it: a crash or a full disk leaves the
  // old configuration whole instead of a cut one.
  const std::string updated = rewriteGitconfigCredential(content, uninstall);
  if (auto written = base::writeFileAtomic(*target, updated, mode, "", ".tmp", true); !written.ok()) {
    return base::Error::wrap("writing " + path, written.error());
  }
  return writeStdout(uninstall ? "travik git-credential helper uninstalled\n"
                               : "travik git-credential helper installed\n");
}

// Editing the file needs no git binary, so the helper can be set up before git is installed.
base::Status RunGitCredentialInstall(const std::vector<std::string>& args) {
  const bool uninstall = !args.empty() && args[0] == "--uninstall";
  if (auto git = base::lookPath("git"); git.ok()) return installViaGitConfig(*git, uninstall);
  return installViaFileEdit(uninstall);
}

}  // namespace travik::commands
