// RunConfig: everything one run-proxy process needs, read once from TRAVIK_* variables
// by loadRunConfig and never changed afterwards (share it read-only between threads).
//
// The loader checks the variables in a fixed order and returns the first failure; the
// texts are the ones the run proxy's entry prints. The sandbox token is carried here
// and must never be formatted into a message or log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::runproxy::command {

// How the run gets its harness session: "fresh", "attach_existing" or "import_artifact".
using LaunchMode = std::string;
inline constexpr const char* kLaunchFresh = "fresh";
inline constexpr const char* kLaunchAttachExisting = "attach_existing";
inline constexpr const char* kLaunchImportArtifact = "import_artifact";

struct RunConfig {
  std::string APIURL;
  std::string SandboxID;
  std::string SandboxToken;  // secret
  std::string RunID;
  std::string HarnessID;
  std::string ModelProviderID;
  std::string ModelID;
  std::string Prompt;
  bool Interactive = false;
  bool SkipInitialPrompt = false;
  LaunchMode Mode = kLaunchFresh;
  std::string ExactSessionID;
  int64_t Generation = 1;
  // Present only in mode "import_artifact".
  std::shared_ptr<const harnessruntime::SessionArtifact> ImportArtifact;
  int64_t TokensCap = 0;      // below 1: no cap
  int64_t IterationsCap = 0;  // below 1: no cap
  int64_t WalltimeMinutes = 60;
  std::string PolicyVersion;
  std::string WrapperVersion = "dev";
  std::string ListenAddr = ":9100";
  std::string FrontendOrigin;
  std::string StreamNonce;
  std::string ProjectPath;
};

// Reads a variable; empty when unset. Tests pass their own table instead of the
// process environment.
using Getenv = std::function<std::string(const std::string& name)>;

// Reads and validates the run's variables (see RunConfig for each). In mode
// "import_artifact" the artifact file is read and then deleted: a load consumes it.
base::Result<RunConfig> loadRunConfig();
base::Result<RunConfig> loadRunConfig(const Getenv& getenv);

}  // namespace travik::runproxy::command
