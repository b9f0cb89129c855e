// The opencode-family adapter's own pieces: its artifact policies, the helpers its
// sources share, and its request plumbing. Only the adapter's sources and its tests
// include this header; everyone else goes through adapter.h.
//
// Pure functions unless said otherwise; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http_client.h"
#include "harnessruntime/opencode/adapter.h"
#include "harnessruntime/opencode/transport.h"

namespace travik::harnessruntime::opencode {

enum ImportDirectorySemantics : int {
  importDirectoriesPreserve = 0,
  importDirectoriesRebind = 1,
};

struct NativeArtifactPolicy {
  std::string minimumHarnessVersion;
  std::string kind;
  std::string formatVersion;
  ImportDirectorySemantics importDirectories = importDirectoriesPreserve;
};

// The policy of a harness, or nullptr for a harness without native artifacts.
const NativeArtifactPolicy* nativeArtifactPolicyFor(const std::string& harnessName);

// OPENCODE_BIN / KILO_BIN, then ~/.local/bin, /usr/local/bin, /usr/bin, then PATH; empty
// when none is found.
std::string lookupBinary(const std::string& name);
// "[v]X.Y.Z" on both sides (white space trimmed), compared numerically; false when either
// does not parse.
bool semanticVersionAtLeast(const std::string& version, const std::string& minimum);
// The first `limit` bytes and "..." when longer, else unchanged.
std::string truncateBytes(std::string_view bytes, std::size_t limit);
// True for "session.error", "session.complete" and "session.turn.close", by the event name
// or by the (payload-unwrapped) data's type.
bool isTerminalEvent(std::string_view name, std::string_view data);
// The event object of a parsed data text: the object under "payload" when there is one.
const boost::json::object* envelopeOf(const boost::json::value& parsed);
// The member `key` of `object` when it is a string, else empty.
std::string_view stringMember(const boost::json::object* object, std::string_view key);
// The session an event's properties name: their sessionID, else info.sessionID, else
// part.sessionID; empty when none does.
std::string_view eventSessionID(const boost::json::object* properties);
// The tool event(s) of a part of type "tool".
std::vector<NormalizedEvent> normalizeToolPart(const boost::json::object& properties,
                                               const boost::json::object& part);
// The elements of a JSON array; nothing for any other value (or none).
std::vector<const boost::json::value*> questionsAsSlice(const boost::json::value* value);
// The session id an `import` printed: a JSON object's id / sessionID / sessionId, else
// the first "ses_..." token.
std::string sessionIDFromOutput(std::string_view output);

// Error texts show at most this much of an answer's body, then "...".
inline constexpr std::size_t kErrorBodyBytes = 512;

// An answer to one of the adapter's requests, with as much of its body as the caller
// looks at: the first JSON value of a 2xx answer when asked for, the first
// kErrorBodyBytes + 1 bytes of any other answer (enough to tell whether it was cut),
// nothing of a 2xx answer otherwise. The rest is never waited for.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends `request` through `transport` (its 30 s limit covers the body too) and reads
// the answer as above. Errors are the transport's, or the body's read error.
base::Result<Answer> exchange(const Transport& transport, const base::Context& ctx,
                              const base::http::Request& request, bool decodeJson);

}  // namespace travik::harnessruntime::opencode
