/*
 * Fills the run's settings in one pass over the variables, so the caller gets either a complete
 * configuration or one error. The lookups go through a function, which the overload without
 * arguments binds to the process environment. Bad numbers in the caps and the wall time fall back
 * quietly, while a bad origin, launch mode or generation stops the load. Importing the artifact is
 * the last step that can fail, because it deletes its file: an earlier error leaves the file in
 * place for another attempt.
 */
#include "runproxy/command/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/strings.h"
#include "runproxy/command/origin.h"

namespace travik::runproxy::command {
namespace {

// A whole decimal integer with an optional sign, as strconv reads it: no spaces, no
// other characters, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // A sign alone is not a number.
    if (s.empty()) return std::nullopt;
  }
  uint64_t value = 0;
  // The largest magnitude allowed: 9223372036854775807 for a positive number and one more for a
  // negative one.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, so value never passes the limit. For a positive number with value
    // 922337203685477580, a next digit 7 gives the bound 922337203685477580 and passes; an 8 gives
    // 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The magnitude of the smallest int64_t does not fit in int64_t, so it cannot be cast and then
  // negated like the others.
  if (negative)
    return value == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                      : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// Folds ASCII letters only, whatever the locale. "TRUE" and "True" match; "1", "yes" and " true"
// count as false.
bool equalsFoldTrue(std::string_view s) {
  if (s.size() != 4) return false;
  const char* want = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

std::string workingDirectory() {
  std::string buf(4096, '\0');
  // Fails also when the path and its terminator need more than 4096 bytes. The caller then keeps
  // an empty ProjectPath and reports no error.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

base::Error required(const char* name) { return base::errorf("required env var %s is not set", name); }

}  // namespace

base::Result<RunConfig> loadRunConfig() {
  return loadRunConfig([](const std::string& name) { return base::getenvString(name); });
}

base::Result<RunConfig> loadRunConfig(const Getenv& getenv) {
  RunConfig cfg;
  // Pairs each name with the field it fills, so one loop stores and checks. Set but empty counts
  // as not set, since the lookup gives an empty string for both.
  const std::pair<const char*, std::string*> requiredVars[] = {
      {"TRAVIK_API_URL", &cfg.APIURL},
      {"TRAVIK_SANDBOX_ID", &cfg.SandboxID},
      {"TRAVIK_SANDBOX_TOKEN", &cfg.SandboxToken},
      {"TRAVIK_RUN_ID", &cfg.RunID},
      {"TRAVIK_HARNESS_ID", &cfg.HarnessID},
      {"TRAVIK_PROMPT", &cfg.Prompt},
  };
  for (const auto& [name, field] : requiredVars) {
    *field = getenv(name);
    if (field->empty()) return required(name);
  }

  cfg.ProjectPath = getenv("TRAVIK_PROJECT_PATH");
  if (cfg.ProjectPath.empty()) cfg.ProjectPath = workingDirectory();
  cfg.ListenAddr = getenv("TRAVIK_RUN_PROXY_ADDR");

  auto origin = normalizeOrigin(getenv("TRAVIK_FRONTEND_URL"));
  // An unset variable does not end up here: it yields the empty origin, which is a success.
  if (!origin.ok()) return origin.error();
  cfg.FrontendOrigin = std::move(*origin);

  // Unset text, or text parseDecimal refuses, becomes 0.
  cfg.TokensCap = parseDecimal(getenv("TRAVIK_TOKENS_CAP")).value_or(0);
  cfg.IterationsCap = parseDecimal(getenv("TRAVIK_ITERATIONS_CAP")).value_or(0);
  cfg.WalltimeMinutes = parseDecimal(getenv("TRAVIK_WALLTIME_MINUTES")).value_or(0);

  cfg.Interactive = equalsFoldTrue(getenv("TRAVIK_INTERACTIVE"));
  cfg.SkipInitialPrompt = equalsFoldTrue(getenv("TRAVIK_SKIP_INITIAL_PROMPT"));

  cfg.Mode = getenv("TRAVIK_LAUNCH_MODE");
  if (cfg.Mode.empty()) cfg.Mode = kLaunchFresh;
  // The comparison is exact: "Fresh" is refused.
  if (cfg.Mode != kLaunchFresh && cfg.Mode != kLaunchAttachExisting && cfg.Mode != kLaunchImportArtifact) {
    return base::Error("invalid TRAVIK_LAUNCH_MODE " + base::quote(cfg.Mode));
  }

  cfg.ExactSessionID = getenv("TRAVIK_HARNESS_SESSION_ID");
  if (cfg.Mode == kLaunchAttachExisting && cfg.ExactSessionID.empty()) {
    return base::Error("TRAVIK_HARNESS_SESSION_ID is required for attach_existing");
  }

  const std::string generation = getenv("TRAVIK_WRAPPER_GENERATION");
  // Unset keeps the default of 1 from RunConfig, while an explicit "0" is accepted and stored.
  if (!generation.empty()) {
    auto parsed = parseDecimal(generation);
    if (!parsed || *parsed < 0)
      return base::Error("TRAVIK_WRAPPER_GENERATION must be a non-negative integer");
    cfg.Generation = *parsed;
  }

  if (cfg.Mode == kLaunchImportArtifact) {
    const std::string path = getenv("TRAVIK_SESSION_ARTIFACT_PATH");
    if (path.empty()) return required("TRAVIK_SESSION_ARTIFACT_PATH");
    auto content = base::readFile(path);
    if (!content.ok()) return base::Error::wrap("read TRAVIK_SESSION_ARTIFACT_PATH", content.error());
    // Deleted only once the content is in memory. A failed delete fails the load, so no run starts
    // with the file still on disk.
    if (::unlink(path.c_str()) != 0) {
      return base::Error::wrap("remove TRAVIK_SESSION_ARTIFACT_PATH", base::osError("remove", path, errno));
    }
    auto artifact = std::make_shared<harnessruntime::SessionArtifact>();
    artifact->Content = std::move(*content);
    artifact->Kind = getenv("TRAVIK_SESSION_ARTIFACT_KIND");
    artifact->HarnessSessionID = cfg.ExactSessionID;
    artifact->ContentHash = getenv("TRAVIK_SESSION_ARTIFACT_HASH");
    artifact->HarnessVersion = getenv("TRAVIK_SESSION_ARTIFACT_HARNESS_VERSION");
    artifact->FormatVersion = getenv("TRAVIK_SESSION_ARTIFACT_FORMAT_VERSION");
    artifact->Restorable = true;
    // From here on the artifact is read-only, and copies of the configuration share one content.
    cfg.ImportArtifact = std::move(artifact);
  }

  cfg.ModelProviderID = getenv("TRAVIK_MODEL_PROVIDER_ID");
  cfg.ModelID = getenv("TRAVIK_MODEL_ID");
  cfg.PolicyVersion = getenv("TRAVIK_POLICY_VERSION");
  cfg.WrapperVersion = getenv("TRAVIK_WRAPPER_VERSION");
  cfg.StreamNonce = getenv("TRAVIK_STREAM_NONCE");

  // The assignments above replaced the defaults of these fields with 0 or empty strings, so they
  // are put back here.
  if (cfg.WalltimeMinutes < 1) cfg.WalltimeMinutes = 60;
  if (cfg.WrapperVersion.empty()) cfg.WrapperVersion = "dev";
  if (cfg.ListenAddr.empty()) cfg.ListenAddr = ":9100";
  return cfg;
}

}  // namespace travik::runproxy::command
