#include "commands/codeserver_version.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "base/json_reader.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "base/strings.h"
#include "commands/ide_support.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;

// Covers the whole exchange, opening and reading the body, because it is applied through the
// context and not per read.
constexpr auto kRegistryTimeout = 15s;
constexpr const char* kDefaultRegistryURL = "https://registry.npmjs.org";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at every occurrence of `separator` (empty pieces kept).
std::vector<std::string_view> splitAll(std::string_view s, std::string_view separator) {
  // There is always at least one piece: "" gives one empty piece and "18 || 20" split at "||"
  // gives "18 " and " 20". The separator must not be empty, since an empty match would never move
  // forward.
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(separator);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + separator.size());
  }
}

// The pieces between runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing white space leaves start at the end of the text, and this test keeps that from
    // adding an empty piece.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A whole decimal integer with an optional sign, within int64.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars on an unsigned type accepts none; a second
  // sign, as in "+-5", is therefore rejected.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative range reaches one further than the positive one, so the smallest int64 still
  // parses.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  if (value > limit) return std::nullopt;
  // Negates in unsigned arithmetic, where wrapping is defined; negating the smallest int64 as a
  // signed value would overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

bool lessOrEqual(const Semver& a, const Semver& b) { return !semverLess(b, a); }

// Expects `c` to come from parseComparator on this same token, which fills `upper` for the
// less-than operators, `lower` for the greater-than ones, and both for ^ and ~.
bool tokenSatisfied(std::string_view token, const Comparator& c, const Semver& node) {
  if (c.op == "<") return semverLess(node, c.upper);
  if (c.op == "<=") return lessOrEqual(node, c.upper);
  if (c.op == ">") return semverLess(c.lower, node);
  if (c.op == ">=") return lessOrEqual(c.lower, node);
  if (c.op == "^" || c.op == "~") return lessOrEqual(c.lower, node) && semverLess(node, c.upper);
  // "=" or none: only the components the token wrote must match.
  if (!token.empty() && token.front() == '=') token.remove_prefix(1);
  std::size_t dots = 0;
  // The dots tell how precise the token was: "18" has none and matches node 18.19.0, "18.19" has
  // one and also matches, "18.19.1" has two and does not.
  for (char ch : token) dots += ch == '.';
  if (node.major != c.lower.major) return false;
  if (dots >= 1 && node.minor != c.lower.minor) return false;
  if (dots >= 2 && node.patch != c.lower.patch) return false;
  return true;
}

// ---- the package document, decoded as it is parsed ----

// What the value about to be parsed is for.
enum class Slot { none, versions, distTags, latest, record, version, engines, node };
// The container being parsed.
enum class Frame { skipped, root, distTags, versions, record, engines };

// Receives parser events and fills `doc` without building a JSON tree. `frames` mirrors the open
// containers, and slot() combines the innermost one with the last key to decide what a value
// means. Whatever lies under an unknown key is entered as a skipped frame, where slot() yields
// none, so it is checked for syntax but not stored.
struct PackumentHandler {
  // The parser requires these four limits from its handler; the largest size_t value means that
  // none is imposed here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using Code = boost::json::error_code;
  using View = boost::json::string_view;

  NpmPackument doc;
  std::vector<Frame> frames;
  std::string key;                      // the key before the value being parsed (pieces gathered)
  std::string text;                     // the string being parsed (pieces gathered)
  // Points into doc.versions. It is set when a release object opens and used only while that
  // object is open, during which no entry is added or removed.
  NpmPackageVersion* record = nullptr;  // the release being decoded
  std::string typeError;                // first member of the wrong type

  // The slot of the value that follows `key` in the current container.
  Slot slot() const {
    if (frames.empty()) return Slot::none;
    switch (frames.back()) {
      case Frame::root:
        if (base::equalFoldASCII(key, "versions")) return Slot::versions;
        if (base::equalFoldASCII(key, "dist-tags")) return Slot::distTags;
        return Slot::none;
      case Frame::distTags:
        return base::equalFoldASCII(key, "latest") ? Slot::latest : Slot::none;
      case Frame::versions:
        // Keys at this level are release numbers, so each one is accepted and becomes the map key.
        return Slot::record;
      case Frame::record:
        if (base::equalFoldASCII(key, "version")) return Slot::version;
        if (base::equalFoldASCII(key, "engines")) return Slot::engines;
        return Slot::none;
      case Frame::engines:
        return base::equalFoldASCII(key, "node") ? Slot::node : Slot::none;
      case Frame::skipped:
        return Slot::none;
    }
    return Slot::none;
  }

  bool mismatch(const char* what, Code& ec) {
    // The message is stored apart because the parser reports only an error code; the decoder
    // prefers this text over the generic syntax error.
    typeError = std::string("json: cannot unmarshal ") + what + " into field " + key;
    ec = boost::json::error::syntax;
    return false;
  }

  // A value of kind `what` that is not an object, null or string arrives in `slot()`.
  bool scalar(const char* what, Code& ec) {
    if (frames.empty()) return mismatch(what, ec);  // the document itself
    return slot() == Slot::none ? true : mismatch(what, ec);
  }

  bool on_document_begin(Code&) { return true; }
  bool on_document_end(Code&) { return true; }

  bool on_object_begin(Code& ec) {
    if (frames.empty()) {
      frames.push_back(Frame::root);
      return true;
    }
    switch (slot()) {
      case Slot::none:
        // Containers inside a skipped one also land here, which keeps pushes and pops balanced at
        // any depth.
        frames.push_back(Frame::skipped);
        return true;
      case Slot::versions:
        frames.push_back(Frame::versions);
        return true;
      case Slot::distTags:
        frames.push_back(Frame::distTags);
        return true;
      case Slot::record:
        // Starts from an empty record, so a release key that appears twice keeps only its last
        // object.
        record = &(doc.versions[key] = NpmPackageVersion{});
        frames.push_back(Frame::record);
        return true;
      case Slot::engines:
        // A repeated engines object adds to the first instead of replacing it.
        if (!record->engines) record->engines.emplace();
        frames.push_back(Frame::engines);
        return true;
      default:
        return mismatch("object", ec);
    }
  }
  bool on_object_end(std::size_t, Code&) {
    frames.pop_back();
    return true;
  }
  bool on_array_begin(Code& ec) {
    if (!frames.empty() && slot() != Slot::none) return mismatch("array", ec);
    if (frames.empty()) return mismatch("array", ec);
    // Array elements have no keys, but the stale `key` does no harm because a skipped frame never
    // looks at it.
    frames.push_back(Frame::skipped);
    return true;
  }
  bool on_array_end(std::size_t, Code&) {
    frames.pop_back();
    return true;
  }
  // Pieces of a key or string arrive with the length gathered so far: a piece as long
  // as that starts a new text.
  bool on_key_part(View s, std::size_t n, Code&) { return gather(key, s, n); }
  bool on_key(View s, std::size_t n, Code&) { return gather(key, s, n); }
  bool on_string_part(View s, std::size_t n, Code&) { return gather(text, s, n); }
  bool on_string(View s, std::size_t n, Code& ec) {
    gather(text, s, n);
    if (frames.empty()) return mismatch("string", ec);
    switch (slot()) {
      case Slot::none:
        // Unknown strings are still gathered into `text`, then forgotten when the next string
        // starts.
        return true;
      case Slot::latest:
        doc.latest = text;
        return true;
      case Slot::version:
        record->version = text;
        return true;
      case Slot::node:
        record->engines->node = text;
        return true;
      default:
        return mismatch("string", ec);
    }
  }
  bool on_number_part(View, Code&) { return true; }
  bool on_int64(int64_t, View, Code& ec) { return scalar("number", ec); }
  bool on_uint64(uint64_t, View, Code& ec) { return scalar("number", ec); }
  bool on_double(double, View, Code& ec) { return scalar("number", ec); }
  bool on_bool(bool, Code& ec) { return scalar("bool", ec); }
  bool on_null(Code&) {
    // null leaves a member as it was, clears a release record and drops engines.
    switch (frames.empty() ? Slot::none : slot()) {
      case Slot::versions:
        doc.versions.clear();
        break;
      case Slot::record:
        doc.versions[key] = NpmPackageVersion{};
        break;
      case Slot::engines:
        record->engines.reset();
        break;
      default:
        break;
    }
    return true;
  }
  bool on_comment_part(View, Code&) { return true; }
  bool on_comment(View, Code&) { return true; }

  static bool gather(std::string& into, View s, std::size_t n) {
    // `n` counts everything so far including this piece. For "ab" then "cd" the calls carry 2 and
    // 4: the first equals its own size and clears the target, the second appends to give "abcd".
    if (n == s.size()) into.clear();
    into.append(s.data(), s.size());
    return true;
  }
};

}  // namespace

struct NpmPackumentDecoder::Impl {
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    // Bounds nesting, so a deeply nested document ends in an error and cannot grow the parser's
    // state without limit.
    o.max_depth = base::json::kMaxDepth;
    return o;
  }
  Impl() : parser(options()) {}
  boost::json::basic_parser<PackumentHandler> parser;
  boost::json::error_code ec;
  bool seenInput = false;
};

NpmPackumentDecoder::NpmPackumentDecoder() : impl_(std::make_unique<Impl>()) {}
NpmPackumentDecoder::~NpmPackumentDecoder() = default;

// Returns true once the top-level value is complete, after which further pieces are ignored. The
// parser keeps its position between calls, so a piece may end anywhere, even inside a string or
// number.
base::Result<bool> NpmPackumentDecoder::write(std::string_view piece) {
  if (impl_->parser.done()) return true;
  if (!piece.empty()) impl_->seenInput = true;
  impl_->parser.write_some(true, piece.data(), piece.size(), impl_->ec);
  if (impl_->ec) {
    const std::string& typeError = impl_->parser.handler().typeError;
    return base::Error(typeError.empty() ? "json: " + impl_->ec.message() : typeError);
  }
  return impl_->parser.done();
}

base::Result<NpmPackument> NpmPackumentDecoder::finish() {
  if (!impl_->parser.done()) {
    // Says that no more input follows, which turns a truncated document into an error. It can also
    // deliver a last value: a document that is just "5" is known to be complete only now, so
    // typeError is checked here too.
    impl_->parser.write_some(false, nullptr, 0, impl_->ec);
    if (impl_->ec) {
      const std::string& typeError = impl_->parser.handler().typeError;
      if (!typeError.empty()) return base::Error(typeError);
      return base::Error(impl_->seenInput ? "unexpected EOF" : "EOF");
    }
  }
  // Moves the document out, so finish can give a result only once per decoder.
  return std::move(impl_->parser.handler().doc);
}

base::Result<NpmPackument> decodeNpmPackument(std::string_view text) {
  NpmPackumentDecoder decoder;
  TRAVIK_TRY(decoder.write(text));
  return decoder.finish();
}

std::string npmRegistryURL() {
  std::string url = base::getenvString("TRAVIK_NPM_REGISTRY_URL");
  if (url.empty()) url = kDefaultRegistryURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Missing components become 0, so "v20" gives 20.0.0. Suffixes are not understood: "4.1.0-beta"
// fails on "0-beta", and "4.1.0-rc.1" has four pieces. Such releases are therefore passed over by
// resolveCodeServerInstallVersion.
std::optional<Semver> parseSemver(std::string_view text) {
  text = base::trimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  const std::vector<std::string_view> parts = splitAll(text, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  int64_t values[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = parseInteger(parts[i]);
    if (!n) return std::nullopt;
    values[i] = *n;
  }
  return Semver{values[0], values[1], values[2]};
}

std::optional<Comparator> parseComparator(std::string_view token) {
  static constexpr const char* kOperators[] = {">=", "<=", ">", "<", "^", "~", "="};
  Comparator c;
  for (const char* op : kOperators) {
    if (token.substr(0, std::char_traits<char>::length(op)) == op) {
      c.op = op;
      token.remove_prefix(c.op.size());
      break;
    }
  }
  const auto v = parseSemver(token);
  if (!v) return std::nullopt;
  // The next major or minor wraps around at the int64 maximum (as Go's arithmetic does),
  // giving a range nothing satisfies.
  auto next = [](int64_t n) { return static_cast<int64_t>(static_cast<uint64_t>(n) + 1); };
  if (c.op == "<" || c.op == "<=") {
    c.upper = *v;
  } else if (c.op == "^") {
    c.lower = *v;
    c.upper = Semver{next(v->major), 0, 0};
  } else if (c.op == "~") {
    c.lower = *v;
    c.upper = Semver{v->major, next(v->minor), 0};
  } else {
    c.lower = *v;
  }
  return c;
}

// Alternatives around "||" are tried in order and one is enough; inside an alternative every token
// must hold. For "^18.0.0 || >=20" and node 20.3.0 the first fails, as 20.3.0 is not below 19.0.0,
// and the second passes. An alternative without tokens accepts any node.
bool nodeSatisfiesRange(std::string_view range, const Semver& node) {
  range = base::trimSpace(range);
  if (range.empty() || range == "*") return true;
  for (std::string_view alternative : splitAll(range, "||")) {
    bool all = true;
    for (std::string_view token : fields(alternative)) {
      const auto c = parseComparator(token);
      // A token that cannot be parsed fails only its own alternative; enginesParsable is what
      // tells "not met" from "not understood".
      if (!c || !tokenSatisfied(token, *c, node)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// No engines member and a blank range both give "", which nodeSatisfiesRange takes as no
// restriction.
std::string enginesRange(const NpmPackageVersion& version) {
  if (!version.engines) return "";
  return std::string(base::trimSpace(version.engines->node));
}

// Checks every token of every alternative, even where nodeSatisfiesRange would already have
// stopped at a match.
bool enginesParsable(const NpmPackageVersion& version) {
  const std::string range = enginesRange(version);
  if (range.empty()) return true;
  for (std::string_view alternative : splitAll(range, "||")) {
    for (std::string_view token : fields(alternative)) {
      if (!parseComparator(token)) return false;
    }
  }
  return true;
}

// Compares numerically, component by component, so 4.9.1 is less than 4.20.0 although it sorts
// after it as text.
bool semverLess(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

std::string formatSemver(const Semver& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

base::Result<NpmPackument> fetchNpmPackument(const base::Context& ctx) {
  base::http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(0);  // the caller's context bounds it
  // Static, so later calls reuse one client; its options are fixed by the first call.
  static const base::http::Client client(options);
  base::http::Request request;
  request.url = npmRegistryURL() + "/code-server";
  request.headers.set("Accept", "application/json");
  TRAVIK_TRY_ASSIGN(std::unique_ptr<base::http::BodyReader> body, client.open(ctx, request));
  if (body->status() != 200) {
    body->close();
    return base::Error("npm registry returned status " + std::to_string(body->status()));
  }
  // The body is decoded piece by piece, so the raw document is never held in memory as one string.
  NpmPackumentDecoder decoder;
  for (;;) {
    TRAVIK_TRY_ASSIGN(const std::string_view piece, body->read());
    // An empty piece marks the end of the body; if the document is still incomplete then, finish
    // reports it.
    if (piece.empty()) break;
    TRAVIK_TRY_ASSIGN(const bool complete, decoder.write(piece));
    if (complete) break;
  }
  body->close();
  return decoder.finish();
}

// Keeps minor and patch, unlike nodeMajorVersion, because ranges may depend on them. Being a
// std::function variable, it can be replaced at run time.
std::function<std::optional<Semver>()> installedNodeVersion = []() -> std::optional<Semver> {
  base::SpawnOptions options;
  options.argv = {"node", "--version"};
  options.stdinSpec = base::StdioSpec::devNull();
  auto result = base::run(base::Context::background(), options);
  if (!result.ok() || !result->success()) return std::nullopt;
  return parseSemver(result->out);
};

// An empty result tells the installers to take their default release. For instance, with node
// 18.19.0, a latest release that wants "22", and older ones 4.20.0 and 4.9.1 that both want "18",
// the latest fails and 4.20.0 is returned as the higher match.
std::string resolveCodeServerInstallVersion(const base::Context& ctx) {
  const auto node = installedNodeVersion();
  if (!node) return "";
  const auto bounded = base::Context::withTimeout(ctx, kRegistryTimeout);
  auto doc = fetchNpmPackument(bounded);
  if (!doc.ok()) return "";

  NpmPackageVersion latest;
  // When the tag names no known release, latest stays empty, both checks below are skipped and all
  // releases are searched.
  if (auto it = doc->versions.find(doc->latest); it != doc->versions.end()) latest = it->second;
  if (!latest.version.empty() && nodeSatisfiesRange(enginesRange(latest), *node)) return "";
  // A range that cannot be read gives no ground for calling the newest release unsuitable, so
  // nothing is pinned.
  if (!latest.version.empty() && !enginesParsable(latest)) return "";

  // Points into doc->versions, so the document must stay unchanged until the return.
  const NpmPackageVersion* best = nullptr;
  Semver bestVersion;
  for (const auto& [key, record] : doc->versions) {
    // An unreadable range is passed over even if one of its alternatives would match; only fully
    // understood releases are pinned.
    if (record.version.empty() || !enginesParsable(record)) continue;
    const auto v = parseSemver(record.version);
    if (!v || !nodeSatisfiesRange(enginesRange(record), *node)) continue;
    // The map's order does not matter, because the highest version is tracked by numeric
    // comparison.
    if (best == nullptr || semverLess(bestVersion, *v)) {
      best = &record;
      bestVersion = *v;
    }
  }
  if (best == nullptr) return "";
  if (best->version != latest.version) {
    writeProgress("travik ide: Node " + formatSemver(*node) + " does not meet code-server " + latest.version +
                  " requirements — pinning code-server " + best->version + "\n");
  }
  return best->version;
}

}  // namespace travik::commands
