// code-server's package document from the npm registry, read to pin the release for the
// Node.js present. The document decoded as it arrives, piece by piece, must give what it
// gives read whole: the same error, or the same latest tag and releases. Each release's
// version and engines range then go through the version pinning's reading: a version
// that parses prints as text that parses to the same version, and a range is judged for
// a few Node.js versions without fault.
#include <string>

#include "commands/codeserver_version.h"
#include "fuzz_support.h"

namespace {

using namespace travik::commands;
using travik::fuzz::check;

bool sameDocument(const NpmPackument& a, const NpmPackument& b) {
  if (a.latest != b.latest || a.versions.size() != b.versions.size()) return false;
  for (auto i = a.versions.begin(), j = b.versions.begin(); i != a.versions.end(); ++i, ++j) {
    if (i->first != j->first || i->second.version != j->second.version) return false;
    if (i->second.engines.has_value() != j->second.engines.has_value()) return false;
    if (i->second.engines && i->second.engines->node != j->second.engines->node) return false;
  }
  return true;
}

void version(std::string_view text) {
  const auto v = parseSemver(text);
  if (!v) return;
  const auto again = parseSemver(formatSemver(*v));
  check(again && *again == *v);
  check(!semverLess(*v, *v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = travik::fuzz::text(data, size);
  auto whole = decodeNpmPackument(input);

  NpmPackumentDecoder decoder;
  travik::base::Result<NpmPackument> piecewise = travik::base::Error("");
  bool failed = false;
  for (std::string_view piece : travik::fuzz::pieces(input)) {
    auto done = decoder.write(piece);
    if (!done.ok()) {
      piecewise = done.error();
      failed = true;
      break;
    }
    if (*done) break;
  }
  if (!failed) piecewise = decoder.finish();
  check(whole.ok() == piecewise.ok());
  if (!whole.ok()) {
    // Boost.JSON names a lone surrogate escape leading or trailing depending on where the
    // pieces cut it (\\uDDD0 read whole: "illegal leading surrogate"; cut: "illegal trailing
    // surrogate"); either way it is a surrogate fault. Every other error reads the same.
    const std::string a = whole.error().text(), b = piecewise.error().text();
    const bool surrogates =
        a.find("surrogate") != std::string::npos && b.find("surrogate") != std::string::npos;
    check(surrogates || a == b);
    return 0;
  }
  check(sameDocument(*whole, *piecewise));

  version(whole->latest);
  for (const auto& [name, release] : whole->versions) {
    version(name);
    version(release.version);
    const std::string range = enginesRange(release);
    (void)enginesParsable(release);
    for (const Semver node : {Semver{18, 19, 0}, Semver{20, 0, 0}, Semver{22, 11, 1}}) {
      (void)nodeSatisfiesRange(range, node);
    }
    // A range that is one plain version holds for that version.
    if (const auto v = parseSemver(range)) check(nodeSatisfiesRange(formatSemver(*v), *v));
  }
  return 0;
}
