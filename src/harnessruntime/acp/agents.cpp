/*
 * Turns an agent id into the argument vector that starts it. A fixed table supplies the ids,
 * default arguments and environment variable names; findAgent looks an id up there, and
 * agentCommand takes the entry found. An entry with a program name is resolved through the
 * environment, then the disk, and its arguments are appended. An entry without one takes its whole
 * vector from TRAVIK_ACP_AGENT. Failures come back as error results whose text names the setting
 * concerned.
 */
#include "harnessruntime/acp/agents.h"

#include <sys/stat.h>

#include "base/json.h"
#include "base/lookpath.h"
#include "base/quote.h"
#include "base/strings.h"

namespace travik::harnessruntime::acp {
namespace {

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const std::vector<AgentSpec>& knownAgents() {
  // Built once, on first use, and kept until exit, so the pointers findAgent returns stay valid.
  // The empty executable in the last entry is what sends agentCommand to the JSON setting.
  static const std::vector<AgentSpec> agents = {
      {"claude", "claude-agent-acp", {}, "TRAVIK_CLAUDE_BIN", "", "@zed-industries/claude-agent-acp@0.23.1"},
      {"codex", "codex-acp", {}, "TRAVIK_CODEX_BIN", "", "@zed-industries/codex-acp@0.16.0"},
      {"gemini", "gemini", {"--acp"}, "TRAVIK_GEMINI_BIN", "", "@google/gemini-cli@0.72.0"},
      {"qwen", "qwen", {"--acp"}, "TRAVIK_QWEN_BIN", "", "@qwen-code/qwen-code@0.24.4"},
      {"opencode-acp", "opencode", {"acp"}, "TRAVIK_OPENCODE_ACP_BIN", "OPENCODE_BIN", "opencode-ai@1.19.5"},
      {"kilo-acp", "kilo", {"acp"}, "TRAVIK_KILO_ACP_BIN", "KILO_BIN", "@kilocode/cli@7.7.7"},
      {"acp", "", {}, "", "", ""},
  };
  return agents;
}

const AgentSpec* findAgent(std::string_view id) {
  for (const AgentSpec& agent : knownAgents()) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

bool isAcpHarness(std::string_view id) { return findAgent(id) != nullptr; }

std::string acpHarnessList() {
  std::string out;
  for (const AgentSpec& agent : knownAgents()) {
    if (!out.empty()) out += ", ";
    out += agent.id;
  }
  return out;
}

base::Result<std::vector<std::string>> parseAgentArgv(std::string_view json) {
  const std::string prefix = "TRAVIK_ACP_AGENT must be a JSON array of strings";
  // Checked before parsing so that an unset or blank variable is reported as not set, not as a
  // JSON syntax error.
  if (base::trimSpace(json).empty()) return base::Error("TRAVIK_ACP_AGENT is not set (" + prefix + ")");
  auto parsed = base::json::parseStrict(json);
  if (!parsed.ok()) return base::Error::wrap(prefix, parsed.error());
  const boost::json::array* array = parsed->if_array();
  if (array == nullptr) return base::Error(prefix + ", not " + std::string(base::json::typeWord(*parsed)));
  if (array->empty()) return base::Error(prefix + ": the array is empty");
  std::vector<std::string> argv;
  for (const boost::json::value& v : *array) {
    if (!v.is_string()) {
      // Each earlier element was pushed, so argv.size() is the index of the bad one: ["a", 3]
      // reports element 1.
      return base::Error(prefix + ": element " + std::to_string(argv.size()) + " is " +
                         std::string(base::json::typeWord(v)));
    }
    argv.emplace_back(v.get_string());
  }
  // front() is valid here because an empty array has already returned. Later arguments may be
  // empty strings.
  if (argv.front().empty()) return base::Error(prefix + ": the program is empty");
  return argv;
}

std::string findAgentExecutable(const AgentSpec& agent) {
  for (const std::string& variable : {agent.binVariable, agent.fallbackBinVariable}) {
    if (variable.empty()) continue;
    // A setting wins without a look at the disk; the specific variable comes before the fallback,
    // so TRAVIK_KILO_ACP_BIN beats KILO_BIN.
    if (std::string fromEnv = base::getenvString(variable); !fromEnv.empty()) return fromEnv;
  }
  if (agent.executable.empty()) return "";
  const std::string home = base::getenvString("HOME");
  for (const std::string& path : {home + "/.local/bin/" + agent.executable,
                                  "/usr/local/bin/" + agent.executable, "/usr/bin/" + agent.executable}) {
    if (exists(path)) return path;
  }
  if (auto onPath = base::lookPath(agent.executable); onPath.ok()) return *onPath;
  return "";
}

base::Result<std::vector<std::string>> agentCommand(const AgentSpec& agent) {
  if (agent.executable.empty()) return parseAgentArgv(base::getenvString("TRAVIK_ACP_AGENT"));
  const std::string executable = findAgentExecutable(agent);
  if (executable.empty()) {
    return base::Error("acp agent " + agent.id + ": executable " + base::quote(agent.executable) +
                       " not found (set " + agent.binVariable + " or run `travik harness install " +
                       agent.id + "`)");
  }
  // The program comes first, as argv[0]: gemini found in /usr/bin gives {"/usr/bin/gemini",
  // "--acp"}.
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), agent.arguments.begin(), agent.arguments.end());
  return argv;
}

}  // namespace travik::harnessruntime::acp
