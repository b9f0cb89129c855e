// The terminal's shell: which one, where, with what environment; and the resize message.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <string>

#include "commands/tty.h"

// Decodes a terminal size from a JSON message and starts a shell on a new PTY. A start picks a
// directory, builds one environment, then walks the candidate shells until a spawn succeeds, and
// returns the child together with its PTY. Decoding gives nullopt for bad JSON and for other
// message types alike, so the caller can't tell them apart. No state is kept between calls: each
// start reads the process environment afresh.
extern char** environ;

namespace travik::commands {
namespace {

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined is
// treated as no directory.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Key names match the fields regardless of case, with the Unicode simple folds that
// reach ASCII letters of these names (U+017F folds to 's', U+212A to 'k').
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    // compare stops at the end of the key, so a sequence cut short there simply doesn't match and
    // is copied byte by byte. The index moves one less than the sequence's length because the loop
    // adds the last step.
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  return out;
}

// A JSON integer 0..65535 into out; null leaves out alone. Anything else fails.
bool decodeUint16(const boost::json::value& v, std::uint16_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if (n < 0 || n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > 65535) return false;
    out = static_cast<std::uint16_t>(v.get_uint64());
    return true;
  }
  return false;  // fractions, exponents, strings, booleans, arrays, objects
}

}  // namespace

std::optional<ttyResize> decodeTTYResize(std::string_view message) {
  // Rejects anything that doesn't start with an object before the parser runs; even leading white
  // space is refused.
  if (message.empty() || message.front() != '{') return std::nullopt;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(message, ec, {}, options);
  if (ec || !doc.is_object()) return std::nullopt;
  ttyResize out;
  // Spellings that fold to the same name are applied in document order: {"cols":80,"COLS":120}
  // gives 120, while a later null keeps the 80.
  for (const auto& member : doc.get_object()) {
    const std::string key = foldKey(member.key());
    const boost::json::value& v = member.value();
    if (key == "type") {
      if (v.is_string()) {
        out.type = std::string(v.get_string());
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    } else if (key == "cols") {
      if (!decodeUint16(v, out.cols)) return std::nullopt;
    } else if (key == "rows") {
      if (!decodeUint16(v, out.rows)) return std::nullopt;
    }
  }
  // Checked after the loop because the type may follow the sizes; its value, unlike the key, must
  // match case exactly.
  if (out.type != "resize") return std::nullopt;
  return out;
}

std::vector<std::string> ttyShellCandidates() {
  std::vector<std::string> out{"/bin/bash"};
  const std::string shell = envValue("SHELL");
  if (!shell.empty() && shell != "/bin/bash") out.push_back(shell);
  out.push_back("/bin/sh");
  return out;
}

std::string resolveTTYWorkingDir(const std::string& projectPath) {
  if (isDirectory(projectPath)) return projectPath;
  if (const std::string home = envValue("HOME"); isDirectory(home)) return home;
  // With a null buffer getcwd allocates the result, which has to be freed here.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    std::string out(cwd);
    std::free(cwd);
    return out;
  }
  return "/";
}

base::Result<TTYShell> startTTYShell(const std::string& projectPath) {
  const std::string dir = resolveTTYWorkingDir(projectPath);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Dropped so that the values appended below are the sole entries for these names.
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");

  std::optional<base::Error> lastError;
  for (const std::string& candidate : ttyShellCandidates()) {
    // Existence is all that is tested; a file that can't be run fails at spawn, and the next
    // candidate gets a fresh PTY.
    if (!exists(candidate)) continue;
    auto pty = base::Pty::create(kTTYInitialRows, kTTYInitialCols);
    if (!pty.ok()) {
      lastError = pty.error();
      continue;
    }
    base::SpawnOptions options;
    options.argv = {candidate};
    options.env = env;
    options.cwd = dir;
    options.pty = &*pty;
    options.closePtySlave = true;
    auto child = base::Child::spawn(options);
    if (!child.ok()) {
      lastError = child.error();
      continue;
    }
    return TTYShell{std::move(*child), std::move(*pty)};
  }
  // The latest failure wins; the generic text is left for when no candidate exists.
  if (lastError) return *lastError;
  return base::Error("no usable shell found");
}

}  // namespace travik::commands
