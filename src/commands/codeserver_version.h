// Choosing the code-server release to install for the Node.js that is present.
//
// Newer code-server releases declare the Node.js versions they run on in `engines.node`
// of their npm package metadata. resolveCodeServerInstallVersion reads the installed
// Node.js version, fetches code-server's package document from the npm registry and
// answers with the newest release whose range that Node.js satisfies, or "" when the
// newest release suits it (or anything goes wrong: pinning may only narrow the choice,
// never block an installation).
//
// The ranges are judged by a small evaluator of its own: comparators ">=", "<=", ">",
// "<", "^", "~", "=" or none before a version of one to three numeric parts, joined by
// white space (all must hold) and "||" (one must hold). Pre-release versions, x-ranges
// and hyphen ranges are not understood and never match.
//
// Settings, read on each call:
//   TRAVIK_NPM_REGISTRY_URL   registry base URL (default https://registry.npmjs.org)
//
// The registry document is decoded while it arrives, keeping only dist-tags.latest and
// the version and engines.node of each release.
//
// Pure functions may be called from any thread; resolveCodeServerInstallVersion blocks
// (a child process and one HTTP request) and writes one line to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace travik::commands {

struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool operator==(const Semver&) const = default;
};

struct NpmEngines {
  std::string node;
};

struct NpmPackageVersion {
  std::string version;
  std::optional<NpmEngines> engines;
};

struct NpmPackument {
  std::map<std::string, NpmPackageVersion> versions;
  std::string latest;  // dist-tags.latest
};

struct Comparator {
  std::string op;  // ">=", "<=", ">", "<", "^", "~", "=" or ""
  Semver lower;
  Semver upper;
};

std::string npmRegistryURL();

std::optional<Semver> parseSemver(std::string_view text);
std::optional<Comparator> parseComparator(std::string_view token);
bool nodeSatisfiesRange(std::string_view range, const Semver& node);
std::string enginesRange(const NpmPackageVersion& version);
bool enginesParsable(const NpmPackageVersion& version);
bool semverLess(const Semver& a, const Semver& b);
std::string formatSemver(const Semver& v);

// Decodes the first JSON value of a package document (member names matched ignoring
// letter case, unknown members skipped). Feed it piece by piece with write(), then
// finish(); or use decodeNpmPackument on a whole text.
class NpmPackumentDecoder {
 public:
  NpmPackumentDecoder();
  ~NpmPackumentDecoder();
  NpmPackumentDecoder(const NpmPackumentDecoder&) = delete;
  NpmPackumentDecoder& operator=(const NpmPackumentDecoder&) = delete;

  // Takes the next piece of the text; returns true once the first value is complete
  // (later pieces are not needed).
  base::Result<bool> write(std::string_view piece);
  // The end of the text: the decoded document, or why there is none.
  base::Result<NpmPackument> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

base::Result<NpmPackument> decodeNpmPackument(std::string_view text);

// GET <registry>/code-server, bounded only by ctx.
base::Result<NpmPackument> fetchNpmPackument(const base::Context& ctx);

// The installed Node.js version from `node --version`; nullopt when there is none.
// Replaceable for tests.
extern std::function<std::optional<Semver>()> installedNodeVersion;

std::string resolveCodeServerInstallVersion(const base::Context& ctx);

}  // namespace travik::commands
