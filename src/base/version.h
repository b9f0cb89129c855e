// The version string fixed at build time: the first seven hex digits of the source
// revision ("unknown" outside a git checkout).
#pragma once

namespace travik::base {
const char* versionString();
}  // namespace travik::base
