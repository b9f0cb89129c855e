/*
 * Checks how a code-server release is picked for the installed Node.js, from parsing versions and
 * ranges through decoding the npm registry's document to the final pin, where an empty string
 * means that no version is pinned. The resolver tests drive two process-wide inputs, the registry
 * address in the environment and the replaceable function installedNodeVersion, so both have to be
 * put back afterwards. A loopback registry supplies scripted answers, and a kept copy of the real
 * document supplies realistic data. The last test puts the same question to the public registry
 * and is skipped when it cannot be reached.
 */
#include "commands/codeserver_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/net/http_server.h"
#include "base/net/transport_error.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;

// A function that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and
// the caller goes on with empty text.
std::string fixture() {
  auto text = base::readFile(std::string(TRAVIK_SOURCE_DIR) + "/tests/fixtures/npm/code-server.json");
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : "";
}

// Missing parts count as 0, so "20.1" is 20.1.0. Outer whitespace, one lower-case v, leading zeros
// and a plus sign are accepted, which makes " 018.+2.3 " 18.2.3. A suffix, an empty part or a
// fourth part rejects the whole text, so pre-releases have no version here.
TEST(ParseSemver, AcceptsOneToThreeNumericParts) {
  struct Case {
    std::string text;
    std::optional<Semver> want;
  };
  const Case cases[] = {
      {"v20.11.1\n", Semver{20, 11, 1}},
      {"20", Semver{20, 0, 0}},
      {"20.1", Semver{20, 1, 0}},
      {" 018.+2.3 ", Semver{18, 2, 3}},
      {"4.9.0-rc.1", std::nullopt},
      {"20.x", std::nullopt},
      {"20.", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"V20", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSemver(c.text), c.want);
  }
}

// Alternatives are split at || and one that holds is enough; within an alternative the comparators
// are joined by "and". For "^20.9.0 || ^22", 20.8.9 lies below the first and outside the second,
// while 22.3.0 meets the second.
TEST(NodeSatisfiesRange, EvaluatesComparatorsAlternativesAndPartialVersions) {
  struct Case {
    std::string range;
    Semver node;
    bool want;
  };
  // Partial versions work differently by operator. A bare "20" matches any 20.y.z, but "<=20"
  // compares with 20.0.0, so 20.1.0 fails. "~18" ends before 18.1.0, and "^0.10.0" runs up to
  // 1.0.0. A space after an operator splits it from its number, so ">= 20" holds for nothing. "*"
  // counts when it is the whole range, not as an alternative.
  const Case cases[] = {
      {">=20", {20, 11, 1}, true},
      {">=20", {18, 19, 0}, false},
      {"^20.9.0 || ^22", {18, 19, 0}, false},
      {"^20.9.0 || ^22", {22, 3, 0}, true},
      {"^20.9.0 || ^22", {20, 8, 9}, false},
      {"~18.17", {18, 17, 5}, true},
      {"~18.17", {18, 18, 0}, false},
      {"~18", {18, 0, 9}, true},
      {"~18", {18, 1, 0}, false},
      {"^0.10.0", {0, 99, 0}, true},
      {"^0.10.0", {1, 0, 0}, false},
      {"20", {20, 7, 3}, true},
      {"20", {21, 0, 0}, false},
      {"20.1", {20, 1, 9}, true},
      {"20.1", {20, 2, 0}, false},
      {"=20.1.2", {20, 1, 2}, true},
      {"=20.1.2", {20, 1, 3}, false},
      {"20.1.2", {20, 1, 2}, true},
      {"<20", {20, 0, 0}, false},
      {"<20", {19, 9, 9}, true},
      {"<=20", {20, 0, 0}, true},
      {"<=20", {20, 1, 0}, false},
      {">20", {20, 0, 1}, true},
      {">20", {20, 0, 0}, false},
      {">= 20", {22, 0, 0}, false},
      {">=18 <21", {20, 0, 0}, true},
      {">=18 <21", {21, 0, 0}, false},
      {"20.x", {20, 0, 0}, false},
      {"18 - 22", {20, 0, 0}, false},
      {">=16 || *", {14, 0, 0}, false},
      {"", {1, 0, 0}, true},
      {"  *  ", {1, 0, 0}, true},
      {"|| >=99", {1, 0, 0}, true},  // an empty alternative holds
      // The next major or minor of the largest number wraps around: nothing satisfies it
      // (the sanitizer builds catch an overflow here).
      {"^9223372036854775807", {INT64_MAX, 0, 0}, false},
      {"~1.9223372036854775807", {1, INT64_MAX, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " for " + formatSemver(c.node));
    EXPECT_EQ(nodeSatisfiesRange(c.range, c.node), c.want);
  }
}

// Stricter than evaluating a range: one unreadable alternative makes the whole range unusable,
// even when another can be read. "*" fails here although nodeSatisfiesRange accepts it, whereas an
// absent or empty range passes.
TEST(EnginesParsable, EveryComparatorMustParse) {
  struct Case {
    std::optional<std::string> node;  // nullopt: no engines member
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},   {" >=20 ", true}, {"^20.9.0 || ^22", true},
      {"20.x", false},      {"*", false}, {">= 20", false}, {">=16 || 4.9.0-rc.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.value_or("<absent>"));
    NpmPackageVersion v{"1.0.0", {}};
    if (c.node) v.engines = NpmEngines{*c.node};
    EXPECT_EQ(enginesParsable(v), c.want);
  }
  // The range comes back without its outer spaces and tabs.
  EXPECT_EQ(enginesRange(NpmPackageVersion{"1.0.0", NpmEngines{"  >=20\t"}}), ">=20");
}

// Compares the decoder with an independent full parse of the same text, then with itself on input
// cut into single bytes.
TEST(DecodeNpmPackument, KeepsLatestAndEachReleasesVersionAndNodeRange) {
  const std::string text = fixture();
  auto doc = decodeNpmPackument(text);
  ASSERT_TRUE(doc.ok()) << doc.error().text();

  // The same members read through a full document tree.
  const boost::json::value tree = boost::json::parse(text);
  const auto& versions = tree.at("versions").as_object();
  EXPECT_EQ(doc->latest, tree.at("dist-tags").at("latest").as_string());
  ASSERT_EQ(doc->versions.size(), versions.size());
  std::size_t withEngines = 0;
  for (const auto& [key, value] : versions) {
    SCOPED_TRACE(std::string(key));
    const auto it = doc->versions.find(std::string(key));
    ASSERT_NE(it, doc->versions.end());
    EXPECT_EQ(it->second.version, value.at("version").as_string());
    const auto* engines = value.as_object().if_contains("engines");
    // An engines object without a node member is kept and has an empty range, which differs from
    // having no engines at all.
    ASSERT_EQ(it->second.engines.has_value(), engines != nullptr);
    if (engines != nullptr) {
      ++withEngines;
      const auto* node = engines->as_object().if_contains("node");
      EXPECT_EQ(it->second.engines->node, node != nullptr ? std::string(node->as_string()) : "");
    }
  }
  // Guards the loop above: if no record had engines, its checks on ranges would pass without
  // testing anything.
  EXPECT_GT(withEngines, 0u);

  // Fed one byte at a time (keys and strings split everywhere) it decodes the same.
  NpmPackumentDecoder decoder;
  // State must survive between calls to write(), since a key, string or number can now end in the
  // middle of a piece. finish() then yields the document.
  for (char c : text) ASSERT_TRUE(decoder.write(std::string_view(&c, 1)).ok());
  auto piecewise = decoder.finish();
  ASSERT_TRUE(piecewise.ok()) << piecewise.error().text();
  EXPECT_EQ(piecewise->latest, doc->latest);
  ASSERT_EQ(piecewise->versions.size(), doc->versions.size());
  for (const auto& [key, v] : doc->versions) {
    EXPECT_EQ(piecewise->versions.at(key).version, v.version);
    EXPECT_EQ(enginesRange(piecewise->versions.at(key)), enginesRange(v));
  }
}

TEST(DecodeNpmPackument, LenientNamesFirstValueOnlyAndWrongTypes) {
  // Member names match in any case. The version inside "dist" must not replace the release's own,
  // and the "versions" nested under "other" must not count. A null release stays as an empty
  // record, and text after the first value is ignored.
  auto doc = decodeNpmPackument(
      R"({"Dist-Tags":{"LATEST":"2.0.0"},"VERSIONS":{"2.0.0":{"Version":"2.0.0","Engines":{"Node":">=20"},)"
      R"("dist":{"version":"9"}},"1.0.0":null},"other":[{"versions":1}]} trailing {)");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(doc->latest, "2.0.0");
  ASSERT_EQ(doc->versions.size(), 2u);
  EXPECT_EQ(doc->versions["2.0.0"].version, "2.0.0");
  EXPECT_EQ(enginesRange(doc->versions["2.0.0"]), ">=20");
  EXPECT_EQ(doc->versions["1.0.0"].version, "");

  struct Case {
    std::string text;
    std::string error;
  };
  // Empty input is a plain EOF, while input cut inside a value is an unexpected one. Type errors
  // name the member; the last message ends after "field " because the outermost value has no name.
  const Case failures[] = {
      {"", "EOF"},
      {R"({"versions":{"1.0.0":{"version":)", "unexpected EOF"},
      {R"({"versions":{"1.0.0":{"version":1}}})", "json: cannot unmarshal number into field version"},
      {R"({"versions":[]})", "json: cannot unmarshal array into field versions"},
      {R"({"dist-tags":{"latest":true}})", "json: cannot unmarshal bool into field latest"},
      {R"(["x"])", "json: cannot unmarshal array into field "},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.text);
    auto failed = decodeNpmPackument(c.text);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), c.error);
  }
}

// A registry on loopback that serves /code-server with a scripted answer and counts
// the requests.
class Registry {
 public:
  // A constructor cannot use ASSERT either, hence EXPECT. The route is set before the start, and
  // the port in url() is read after it.
  Registry() {
    auto server = base::http::Server::create({});
    EXPECT_TRUE(server.ok());
    server_ = std::move(*server);
    server_->route("/code-server", [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
      ++requests;
      std::unique_lock lock(mu_);
      accept_ = req.headers.get("Accept").value_or("");
      const int status = status_;
      const std::string body = body_;
      const std::chrono::milliseconds delay = delay_;
      // Released before the delay, so a handler that is still sleeping does not block answer() or
      // accept().
      lock.unlock();
      if (delay.count() > 0) req.context.sleepFor(delay);
      w.writeHeader(status);
      (void)w.write(body);
    });
    EXPECT_TRUE(server_->start().ok());
  }
  ~Registry() { (void)server_->shutdown(0ms); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The next answers. A handler that outlived its client (a deadline) may still be
  // running on the server's threads, so the answer is read and written under mu_.
  void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::string accept() const {
    std::lock_guard lock(mu_);
    return accept_;
  }

  // Counted by handlers without taking mu_, so it has to be atomic.
  std::atomic<int> requests{0};

 private:
  // Mutable so that accept(), which is const, can lock it.
  mutable std::mutex mu_;
  std::string accept_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  // Declared last and so destroyed first, while the lock and the answer used by its handler still
  // exist.
  std::unique_ptr<base::http::Server> server_;
};

class ResolveVersionTest : public ::testing::Test {
 protected:
  // The address ends in a slash, and the request must still arrive at the route /code-server.
  void SetUp() override { ::setenv("TRAVIK_NPM_REGISTRY_URL", (registry.url() + "/").c_str(), 1); }
  void TearDown() override {
    ::unsetenv("TRAVIK_NPM_REGISTRY_URL");
    // The function is shared by the whole process; without this, later tests would see the version
    // set here.
    installedNodeVersion = saved;
  }
  // Sets the version the resolver sees; nullopt stands for no usable Node.js.
  void node(std::optional<Semver> v) {
    installedNodeVersion = [v] { return v; };
  }
  Registry registry;
  // Copied when the fixture is constructed, before a test body can call node().
  std::function<std::optional<Semver>()> saved = installedNodeVersion;
};

// Builds a registry document in which the range "-" leaves the engines member out. latest is
// written as given and need not name one of the releases, which the tests use for a missing latest
// record.
std::string document(const std::string& latest,
                     const std::vector<std::pair<std::string, std::string>>& ranges) {
  boost::json::object versions;
  for (const auto& [version, range] : ranges) {
    boost::json::object record{{"version", version}, {"name", "code-server"}};
    if (range != "-") record["engines"] = boost::json::object{{"node", range}};
    versions[version] = record;
  }
  return boost::json::serialize(
      boost::json::object{{"dist-tags", {{"latest", latest}}}, {"versions", versions}});
}

TEST_F(ResolveVersionTest, PinsTheNewestReleaseTheInstalledNodeRuns) {
  // For Node 18.19.0 the newest release, 4.99.0, is out. 4.97.0 and 4.96.0 have ranges that do not
  // parse and 4.95.0-rc.1 is no plain version, so they are passed over. Among 4.90.0, 4.89.0 and
  // 4.50.0 the highest wins. Node 20.11.1 meets >=20, so nothing is pinned.
  const std::string doc = document("4.99.0", {{"4.99.0", ">=20"},
                                              {"4.90.0", ">=18"},
                                              {"4.95.0-rc.1", ">=16"},
                                              {"4.89.0", ">=16"},
                                              {"4.96.0", "20.x"},
                                              {"4.50.0", "-"},
                                              {"4.97.0", ">=18 || 4.9.0-rc.1"}});
  struct Case {
    Semver node;
    std::string latest;
    std::string doc;
    std::string want;
    std::string message;
  };
  const std::string pinned =
      "travik ide: Node 18.19.0 does not meet code-server 4.99.0 requirements — pinning code-server 4.90.0\n";
  // In the third case latest names no listed release and the only one needs Node 22: nothing fits,
  // so there is no pin and no message. In the last, latest is empty, which leaves two spaces in
  // the message, and 4.2.0 is eligible because a release without engines suits any Node.js.
  const Case cases[] = {
      {{20, 11, 1}, "4.99.0", doc, "", ""},
      {{18, 19, 0}, "4.99.0", doc, "4.90.0", pinned},
      {{18, 19, 0}, "", document("9.9.9", {{"4.1.0", ">=22"}}), "", ""},
      // The newest release's range cannot be judged: no pin, even for an old Node.js.
      {{18, 19, 0}, "", document("4.96.0", {{"4.96.0", "20.x"}, {"4.90.0", ">=18"}}), "", ""},
      {{18, 19, 0},
       "",
       document("4.99.0", {{"4.99.0", "^20.9.0 || ^22"}, {"4.91.0", "~18.19"}}),
       "4.91.0",
       "travik ide: Node 18.19.0 does not meet code-server 4.99.0 requirements — pinning code-server "
       "4.91.0\n"},
      // A missing latest record: the scan picks the newest release, silently when it is
      // the newest.
      {{18, 19, 0},
       "",
       document("", {{"4.2.0", "-"}, {"4.1.0", ">=18"}}),
       "4.2.0",
       "travik ide: Node 18.19.0 does not meet code-server  requirements — pinning code-server 4.2.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(formatSemver(c.node) + " " + c.doc);
    node(c.node);
    registry.answer(200, c.doc);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolveCodeServerInstallVersion(base::Context::background()), c.want);
    // Compared even when empty, so a message without a pin fails as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }
  EXPECT_EQ(registry.accept(), "application/json");
}

TEST_F(ResolveVersionTest, AnyFailureMeansNoPinAndNoMessage) {
  node(Semver{18, 19, 0});
  // With status 200 and no delay this document would pin 4.90.0 for Node 18.19.0, so an empty
  // result can be put down to the failure under test.
  const std::string pinning = document("4.99.0", {{"4.99.0", ">=20"}, {"4.90.0", ">=18"}});
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"non-200", 503, pinning, 0ms},
      {"undecodable", 200, "{\"versions\":", 0ms},
      {"not json", 200, "<html>", 0ms},
      {"slower than the deadline", 200, pinning, 2000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.answer(c.status, c.body, c.delay);
    // The caller's deadline bounds the request as the 15-second one would.
    const auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolveCodeServerInstallVersion(ctx), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // 1500 ms lies between the 300 ms deadline and the server's 2000 ms delay: a resolver that
    // waited for the answer would exceed it, and a slow machine has room to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  registry.answer(200, "");

  // A registry that is down.
  ::setenv("TRAVIK_NPM_REGISTRY_URL", "http://127.0.0.1:1", 1);
  // Nothing normally listens on port 1, so the connection is refused straight away and no deadline
  // is needed.
  EXPECT_EQ(resolveCodeServerInstallVersion(base::Context::background()), "");
}

// The document would give 4.90.0 to Node 18, so the zero count matters as much as the empty
// result: the version is asked for first, and without one the registry is not contacted.
TEST_F(ResolveVersionTest, NoNodeMeansNoRequest) {
  node(std::nullopt);
  registry.answer(200, document("4.99.0", {{"4.99.0", ">=20"}, {"4.90.0", ">=18"}}));
  EXPECT_EQ(resolveCodeServerInstallVersion(base::Context::background()), "");
  EXPECT_EQ(registry.requests.load(), 0);
}

TEST_F(ResolveVersionTest, TheKeptRegistryDocumentPinsForNode18And20) {
  const std::string kept = fixture();
  registry.answer(200, kept);
  const auto doc = decodeNpmPackument(kept);
  ASSERT_TRUE(doc.ok());
  // In this copy the newest release (4.139.1) asks for Node.js 24; the newest releases
  // for 18 and 20 say "18" and "20".
  const std::pair<Semver, std::string> cases[] = {{{18, 19, 0}, "4.89.1"}, {{20, 11, 1}, "4.100.3"}};
  for (const auto& [node, want] : cases) {
    SCOPED_TRACE(formatSemver(node));
    // this-> is needed because the loop variable node hides the method of that name.
    this->node(node);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolveCodeServerInstallVersion(base::Context::background()), want);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "travik ide: Node " + formatSemver(node) +
                  " does not meet code-server 4.139.1 requirements — pinning code-server " + want + "\n");
  }
}

// The live registry: the answer must be the newest release whose range the Node.js
// version satisfies (or none when the newest suits it).
TEST(LiveRegistry, PinsForNode18And20) {
  ::unsetenv("TRAVIK_NPM_REGISTRY_URL");
  const auto ctx = base::Context::withTimeout(base::Context::background(), 15s);
  auto doc = fetchNpmPackument(ctx);
  // Failing to reach the registry skips the test. Another error, such as an answer that cannot be
  // decoded, fails it below.
  if (!doc.ok() && doc.error().as<base::http::TransportError>() != nullptr) {
    GTEST_SKIP() << "the npm registry cannot be reached: " << doc.error().text();
  }
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  // A plain TEST has no fixture to restore the function, so it is saved here and put back after
  // the loop.
  const auto saved = installedNodeVersion;
  for (const Semver node : {Semver{18, 19, 0}, Semver{20, 11, 1}}) {
    SCOPED_TRACE(formatSemver(node));
    installedNodeVersion = [node] { return node; };
    ::testing::internal::CaptureStderr();
    // The resolver fetches the document itself; the copy in doc serves to judge its answer
    // independently.
    const std::string pin = resolveCodeServerInstallVersion(base::Context::background());
    (void)::testing::internal::GetCapturedStderr();
    const NpmPackageVersion& latest = doc->versions.at(doc->latest);
    // When the newest release already suits this Node.js the right answer is no pin, and there is
    // nothing to compare.
    if (nodeSatisfiesRange(enginesRange(latest), node)) {
      EXPECT_EQ(pin, "");
      continue;
    }
    ASSERT_NE(pin, "") << "no release of code-server runs on Node " << formatSemver(node);
    const Semver pinned = *parseSemver(pin);
    for (const auto& [key, record] : doc->versions) {
      const auto v = parseSemver(record.version);
      // Applies the resolver's own conditions for a candidate, so releases with an unreadable
      // version or range do not count as overlooked.
      if (!v || !enginesParsable(record) || !nodeSatisfiesRange(enginesRange(record), node)) continue;
      // Written as "not less", because the loop also meets the pinned release itself, which is
      // equal.
      EXPECT_FALSE(semverLess(pinned, *v)) << record.version << " is newer and also runs";
    }
  }
  installedNodeVersion = saved;
}

}  // namespace
}  // namespace travik::commands
