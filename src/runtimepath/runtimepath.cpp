/*
 * Builds the runtime paths purely as text: the named path functions go through under(), which
 * takes the base from Root() and appends elements with joinPath, whose result cleanPath
 * normalises. The file system is not consulted, so symbolic links are not resolved.
 */
#include "runtimepath/runtimepath.h"

#include <cstdlib>
#include <vector>

namespace travik::runtimepath {
namespace {

base::Result<std::string> lookupHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return base::Error("$HOME is not defined");
  // Copies the text, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(home);
}

base::Result<std::string> under(std::initializer_list<std::string_view> rest) {
  TRAVIK_TRY_ASSIGN(std::string root, Root());
  std::string out = root;
  for (std::string_view r : rest) out = joinPath({out, r});
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // An earlier ".." cannot be cancelled, so "a/../../b" becomes "../b"; a rooted path cannot
      // climb above "/", so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // With nothing to join the result stays empty, where cleanPath would give ".".
  return joined.empty() ? std::string() : cleanPath(joined);
}

base::Result<std::string> Root() {
  auto home = lookupHome();
  if (!home.ok()) return base::Error::wrap("resolve home directory", home.error());
  // joinPath skips empty elements, so an empty HOME would otherwise yield the relative path
  // ".travik", which depends on the working directory.
  if (home->empty())
    return base::Error::wrap("resolve home directory", base::Error("home directory is empty"));
  return joinPath({*home, ".travik"});
}

base::Result<std::string> StateDir() { return under({"state"}); }
base::Result<std::string> StateFile() { return under({"state", "post-create.json"}); }
base::Result<std::string> RunDir() { return under({"run"}); }
base::Result<std::string> SocketPath() { return under({"run", "travik-cli.sock"}); }
base::Result<std::string> LogDir() { return under({"logs"}); }
base::Result<std::string> RunsDir() { return under({"runs"}); }
base::Result<std::string> CodeServerMachineSettingsDir() { return under({"code-server", "Machine"}); }
base::Result<std::string> CodeServerMachineSettingsFile() {
  return under({"code-server", "Machine", "settings.json"});
}

}  // namespace travik::runtimepath
