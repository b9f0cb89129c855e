/*
 * Builds a task's environment by dropping the inherited entries that its overrides replace and
 * appending the overrides, and gives the places of the task logs.
 */
#include "process/env.h"

#include <unistd.h>

#include <set>
#include <string_view>

#include "base/strings.h"
#include "runtimepath/runtimepath.h"

namespace travik::process {

std::vector<std::string> BuildTaskEnv(const std::string& projectPath,
                                      const std::map<int64_t, std::string>& ports) {
  std::vector<std::string> overrides;
  if (!projectPath.empty()) overrides.push_back("TRAVIK_PROJECT_PATH=" + projectPath);
  for (const auto& [port, url] : ports) {
    if (!url.empty()) overrides.push_back("TRAVIK_PORT_" + std::to_string(port) + "=" + url);
  }
  std::set<std::string, std::less<>> names;
  // A name ends at the first '=', so a URL with its own '=' does no harm: "TRAVIK_PORT_3000=x?a=b"
  // gives TRAVIK_PORT_3000. Whole names are compared, so an inherited TRAVIK_PORT_300 stays.
  for (const std::string& entry : overrides) names.insert(entry.substr(0, entry.find('=')));

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Without this skip a name could occur twice, and getenv would commonly find the inherited
    // value first.
    if (names.count(entry.substr(0, entry.find('='))) != 0) continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

base::Result<std::string> LogDir() { return runtimepath::LogDir(); }

std::string taskLogFile(const std::string& logDir, const std::string& name) {
  return logDir + "/" + base::escapeFileName(name) + ".log";
}

}  // namespace travik::process
