// The ACP agents run-proxy knows by name, and how each is started.
//
//   TRAVIK_HARNESS_ID  executable (TRAVIK_<NAME>_BIN)             arguments  npm package
//   claude             claude-agent-acp (TRAVIK_CLAUDE_BIN)        - @zed-industries/claude-agent-acp codex
//   codex-acp (TRAVIK_CODEX_BIN)                -          @zed-industries/codex-acp gemini gemini
//   (TRAVIK_GEMINI_BIN)                  --acp      @google/gemini-cli qwen               qwen
//   (TRAVIK_QWEN_BIN)                      --acp      @qwen-code/qwen-code opencode-acp       opencode
//   (TRAVIK_OPENCODE_ACP_BIN, OPENCODE_BIN)  acp  opencode-ai kilo-acp           kilo (TRAVIK_KILO_ACP_BIN,
//   KILO_BIN)        acp        @kilocode/cli acp                the JSON array of strings in
//   TRAVIK_ACP_AGENT (never a shell)
//
// A named agent's executable is the _BIN setting when set, else the first of
// ~/.local/bin, /usr/local/bin, /usr/bin that holds it, else PATH.
//
// Pure functions of their arguments and the environment; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace travik::harnessruntime::acp {

struct AgentSpec {
  std::string id;          // the TRAVIK_HARNESS_ID value
  std::string executable;  // the program's name as installed
  std::vector<std::string> arguments;
  std::string binVariable;          // TRAVIK_<NAME>_BIN; empty for "acp"
  std::string fallbackBinVariable;  // OPENCODE_BIN / KILO_BIN, or empty
  std::string package;              // the pinned npm package ("name@version"), empty for "acp"
};

// The agents above, in that order.
const std::vector<AgentSpec>& knownAgents();
// The agent of a TRAVIK_HARNESS_ID value (compared exactly), or nullptr.
const AgentSpec* findAgent(std::string_view id);
// True for every id above.
bool isAcpHarness(std::string_view id);
// The ids as one text, "claude, codex, ..., acp".
std::string acpHarnessList();

// The argument vector that starts the agent: the executable found as above and its
// arguments, or for "acp" the parsed TRAVIK_ACP_AGENT. Errors say what is missing:
// "acp agent claude: executable \"claude-agent-acp\" not found (set TRAVIK_CLAUDE_BIN or
// run `travik harness install claude`)", "TRAVIK_ACP_AGENT must be a JSON array of
// strings: ...".
base::Result<std::vector<std::string>> agentCommand(const AgentSpec& agent);
// The parse of a TRAVIK_ACP_AGENT value.
base::Result<std::vector<std::string>> parseAgentArgv(std::string_view json);
// The executable of a named agent as found above; empty when none is.
std::string findAgentExecutable(const AgentSpec& agent);

}  // namespace travik::harnessruntime::acp
