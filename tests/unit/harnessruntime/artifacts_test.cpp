// Native session artifacts: the harness's export and import commands are played by a
// small shell script (OPENCODE_BIN / KILO_BIN) whose answers each test sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "fake_harness_server.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {
namespace {

using testing::FakeHarnessServer;
const base::Context kBackground = base::Context::background();

// Made so that changes show: /old/place is no test's project, so a rebound directory is visible,
// and 1.50 would lose its trailing zero if the document were parsed and written again.
const std::string kDocument =
    R"({"info":{"id":"ses_1","version":"1.18.1","directory":"/old/place","title":"t"},"messages":[{"n":1.50}]})";
// SHA-256 of kDocument.
std::string sha256(const std::string& text);

// Each test gets its own root directory holding the fake harness, the project and a private
// TMPDIR. The adapter is steered through environment variables, which belong to the whole process,
// so SetUp and adapter() set them again each time.
class ArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TMPDIR");
    // Created while TMPDIR is unset, because the variable may still name the preceding test's
    // directory. Only afterwards does it point at tmp_, so that tmp_ starts empty and shows
    // whatever an import leaves there.
    auto dir = base::TempDir::create("travik-artifacts-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    tmp_ = dir_.path() + "/tmp";
    project_ = dir_.path() + "/project";
    ASSERT_TRUE(base::ensureDir(tmp_).ok());
    ASSERT_TRUE(base::ensureDir(project_).ok());
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    harness_ = dir_.path() + "/harness";
    ::setenv("OPENCODE_BIN", harness_.c_str(), 1);
    ::setenv("KILO_BIN", harness_.c_str(), 1);
    // A default with the lowest opencode version these tests see accepted; tests replace it as
    // needed.
    setHarness("1.18.1", "", "");
  }

  // The fake harness: `--version` prints `version`; `export` prints the file export.out
  // (and export.err to stderr, exiting with export.status); `import` copies the file it
  // was given to imported.json, records its working directory, and prints import.out.
  void setHarness(const std::string& version, const std::string& exportOut, const std::string& importOut,
                  int exportStatus = 0, int importStatus = 0) {
    // May be called again after an adapter exists: the script is rewritten in place, and the next
    // command the adapter runs sees the new answers.
    const std::string d = dir_.path();
    std::ofstream(d + "/export.out") << exportOut;
    std::ofstream(d + "/import.out") << importOut;
    // In the export branch the order of redirections matters: output is first sent to the real
    // stderr, then cat's own complaints are dropped, so a missing export.err stays silent. The
    // import branch records the modes of the given file and of its directory, and writes a line to
    // stderr to show how that stream is treated. The temporary stream closes at the end of the
    // statement, so the script is complete before it can be run.
    std::ofstream(harness_) << "#!/bin/sh\n"
                               "case \"$1\" in\n"
                               "--version) echo "
                            << version
                            << " ;;\n"
                               "export) echo \"$2\" > "
                            << d << "/export.arg; cat " << d
                            << "/export.out; "
                               "cat "
                            << d << "/export.err >&2 2>/dev/null; exit " << exportStatus
                            << " ;;\n"
                               "import) cp \"$2\" "
                            << d << "/imported.json; stat -c %a \"$2\" \"$(dirname \"$2\")\" > " << d
                            << "/modes; pwd > " << d << "/import.cwd; cat " << d
                            << "/import.out; echo; echo noise >&2; exit " << importStatus
                            << " ;;\n"
                               "esac\n";
    // A newly written file has no execute permission, and without it the adapter could not start
    // the script.
    ASSERT_EQ(::chmod(harness_.c_str(), 0755), 0);
  }

  // Sets the environment before the adapter is created and started. With a server, an import goes
  // on to look the session up there, so the test must have set an answer for it.
  std::unique_ptr<Adapter> adapter(const std::string& harness = "opencode", bool withServer = false) {
    if (withServer) {
      ::setenv("TRAVIK_SERVER_URL", server_.url().c_str(), 1);
    } else {
      // A failing `harness serve`: the project is known, the server URL is not, so the
      // workspace check after an import is skipped.
      ::setenv("TRAVIK_SERVER_URL", "", 1);
      ::setenv("TRAVIK_BIN", "/bin/false", 1);
    }
    auto a = harness == "kilo" ? NewKiloAdapter() : NewAdapter();
    // Start is called even where it must fail, because it is what tells the adapter its project.
    // An adapter that was never started refuses to import.
    EXPECT_EQ(a->Start(kBackground, project_).ok(), withServer);
    EXPECT_EQ(a->ServerURL(), withServer ? server_.url() : "");
    return a;
  }

  // Nothing of an import may stay in the temporary directory.
  void expectNoTempLeft() { EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "left behind in " << tmp_; }

  // The root of all the paths below; the script also leaves its records here, outside tmp_, so
  // they do not count as leftovers.
  base::TempDir dir_;
  std::string tmp_, project_, harness_;
  FakeHarnessServer server_;
};

TEST_F(ArtifactsTest, VersionGateRefusesBeforeRunningAnything) {
  struct Case {
    // One patch below the minimum for each harness (1.18.1 and 7.3.21), a pre-release of the
    // minimum itself, and text that is no version. Each counts as unsupported, not as a failure of
    // its own kind.
    std::string harness, version;
  } cases[] = {
      {"opencode", "1.18.0"}, {"opencode", "1.18.1-beta"}, {"kilo", "7.3.20"}, {"opencode", "garbage"}};
  for (const Case& c : cases) {
    setHarness(c.version, kDocument, "ses_1");
    auto a = adapter(c.harness);
    auto exported = a->ExportSession(kBackground, SessionRef{"ses_1", {}});
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().text(), c.harness + " session export: harness operation unsupported");
    ASSERT_NE(exported.error().self<UnsupportedOperationError>(), nullptr);
    auto imported = a->ImportSession(kBackground, SessionArtifact{"", "ses_1", "", kDocument, "", "", true});
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().text(), c.harness + " session import: harness operation unsupported");
    // Only the script's export and import branches write these files, so their absence proves that
    // nothing beyond the version query was run.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/export.arg"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/imported.json"));
  }
  ::setenv("OPENCODE_BIN", (dir_.path() + "/missing").c_str(), 1);
  // A harness that cannot be run at all is reported as unsupported too.
  auto missing = adapter();
  auto exported = missing->ExportSession(kBackground, SessionRef{"ses_1", {}});
  ASSERT_FALSE(exported.ok());
  EXPECT_TRUE(isOperationUnsupported(exported.error()));
}

TEST_F(ArtifactsTest, ExportReturnsTheDocumentByteForByte) {
  // The installed version differs on purpose from the 1.18.1 inside the document, so the test can
  // tell which of the two the artifact carries.
  setHarness("1.18.2", kDocument, "");
  auto a = adapter();
  auto artifact = a->ExportSession(kBackground, SessionRef{"ses_1", {}});
  ASSERT_TRUE(artifact.ok()) << artifact.error().text();
  EXPECT_EQ(artifact->Content, kDocument);
  EXPECT_EQ(artifact->Kind, "opencode_session_json");
  EXPECT_EQ(artifact->FormatVersion, "opencode-export-json-v1");
  EXPECT_EQ(artifact->HarnessSessionID, "ses_1");
  // The installed harness's version, not the one in info.version.
  EXPECT_EQ(artifact->HarnessVersion, "1.18.2");
  // Export leaves the hash empty; it does not compute one.
  EXPECT_EQ(artifact->ContentHash, "");
  EXPECT_TRUE(artifact->Restorable);
  EXPECT_EQ(*base::readFile(dir_.path() + "/export.arg"), "ses_1\n");
}

TEST_F(ArtifactsTest, ExportRejections) {
  // Except for the last, the rows exit with 0 and fail on the printed document, each getting one
  // check further: JSON, an object, info, its id, its version, its directory. A missing id is
  // treated as an empty one and a missing directory as one that is not absolute.
  struct Case {
    std::string out;
    int status;
    std::string want;
  } cases[] = {
      {"not json", 0,
       "opencode export: invalid export JSON: invalid character 'o' in literal null (expecting 'u')"},
      {"[1]", 0,
       "opencode export: invalid export JSON: json: cannot unmarshal array into value of type "
       "map[string]interface {}"},
      {R"({"messages":[]})", 0, "opencode export: export JSON missing info object"},
      {R"({"info":{"id":"ses_2","version":"1.18.1","directory":"/p"}})", 0,
       "opencode export: export info.id mismatch: expected \"ses_1\", got \"ses_2\""},
      {R"({"info":{"version":"1.18.1","directory":"/p"}})", 0,
       "opencode export: export info.id mismatch: expected \"ses_1\", got \"\""},
      {R"({"info":{"id":"ses_1","version":"1.17.9","directory":"/p"}})", 0,
       "opencode export: export info.version \"1.17.9\" is unsupported for opencode"},
      {R"({"info":{"id":"ses_1","version":"1.18.1","directory":"rel/p"}})", 0,
       "opencode export: export info.directory must be an absolute path"},
      {R"({"info":{"id":"ses_1","version":"1.18.1"}})", 0,
       "opencode export: export info.directory must be an absolute path"},
      {"", 4, "opencode export: exit status 4: " + std::string(512, 'E') + "..."},
  };
  // Present for each row, yet it shows up only in the one with a failing exit status, so stderr
  // from a successful export is ignored. Of the 600 characters 512 are kept, followed by three
  // dots.
  std::ofstream(dir_.path() + "/export.err") << std::string(600, 'E');
  for (const Case& c : cases) {
    setHarness("1.18.1", c.out, "", c.status);
    auto a = adapter();
    auto artifact = a->ExportSession(kBackground, SessionRef{"ses_1", {}});
    ASSERT_FALSE(artifact.ok()) << c.out;
    EXPECT_EQ(artifact.error().text(), c.want);
  }
}

TEST_F(ArtifactsTest, ImportRebindsTheDirectoryAndVerifiesTheWorkspace) {
  setHarness("1.18.1", "", "Imported session: ses_1\n");
  // The server's directory ends in a slash and the project path does not; the two must still count
  // as the same workspace.
  server_.answer("GET /session/ses_1", {200, R"({"id":"ses_1","directory":")" + project_ + R"(/"})"});
  auto a = adapter("opencode", true);
  // The hash is taken over the original document, so it has to be checked before the directory is
  // rewritten.
  auto ref =
      a->ImportSession(kBackground, SessionArtifact{"opencode_session_json", "ses_1", sha256(kDocument),
                                                    kDocument, "1.18.1", "opencode-export-json-v1", true});
  ASSERT_TRUE(ref.ok()) << ref.error().text();
  EXPECT_EQ(ref->ID, "ses_1");
  EXPECT_TRUE(ref->Extra.empty());
  // The document given to the harness names this project, everything else kept.
  auto imported = base::json::parseStrict(*base::readFile(dir_.path() + "/imported.json"));
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(imported->at("info").at("directory").as_string(), project_);
  EXPECT_EQ(imported->at("info").at("title").as_string(), "t");
  // Compared by value, as the document is parsed here; unlike for export, the number's exact
  // spelling is not tested.
  EXPECT_EQ(imported->at("messages").at(0).at("n").to_number<double>(), 1.5);
  // The file and its directory are open to their owner only, as a session document may hold
  // private content.
  EXPECT_EQ(*base::readFile(dir_.path() + "/modes"), "600\n700\n");
  // The command has to run inside the project, not in the test's own working directory.
  EXPECT_EQ(*base::readFile(dir_.path() + "/import.cwd"), project_ + "\n");
  expectNoTempLeft();
}

TEST_F(ArtifactsTest, ImportChecksInOrder) {
  const std::string good = sha256(kDocument);
  // An empty kind, hash, producer version or format skips its check. The producer rows show the
  // comparison: 1.20.0 is refused by 1.19.9 and accepted by 1.20.0, while 1.20 is refused even by
  // 1.20.0 because it lacks a third part.
  struct Case {
    // Filled by position: kind, session id, content hash, content, producer version, format
    // version, restorable.
    SessionArtifact artifact;
    std::string installed;
    // What the import command prints. The first session id found counts, so "ses_2 then ses_1"
    // reports ses_2. If none is reported, the artifact's own id is used, and only when that is
    // empty too does the import fail.
    std::string importOut;
    std::string want;  // empty: success
  } cases[] = {
      {{"", "ses_1", "", "", "", "", true}, "1.18.1", "ses_1", "session import: empty artifact"},
      {{"", "ses_1", "ABC", kDocument, "", "", true},
       "1.18.1",
       "ses_1",
       "session import content hash mismatch"},
      {{"", "ses_1",
        [&] {
          // The right digest in capitals must be refused: hashes are compared as exact text, in
          // lower case.
          std::string upper = good;
          // The cast matters because toupper is undefined for negative char values.
          for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return upper;
        }(),
        kDocument, "", "", true},
       "1.18.1",
       "ses_1",
       "session import content hash mismatch"},
      {{"other_kind", "ses_1", good, kDocument, "", "", true},
       "1.18.1",
       "ses_1",
       "opencode import artifact kind mismatch: expected \"opencode_session_json\", got \"other_kind\""},
      {{"", "ses_1", "", kDocument, "", "v2", true},
       "1.18.1",
       "ses_1",
       "opencode import artifact format mismatch: expected \"opencode-export-json-v1\", got \"v2\""},
      {{"", "ses_1", "", kDocument, "1.20.0", "", true},
       "1.19.9",
       "ses_1",
       "opencode import requires harness version >= artifact producer 1.20.0, installed 1.19.9"},
      {{"", "ses_1", "", kDocument, "1.20.0", "", true}, "1.20.0", "ses_1", ""},
      {{"", "ses_1", "", kDocument, "1.20", "", true},
       "1.20.0",
       "ses_1",
       "opencode import requires harness version >= artifact producer 1.20, installed 1.20.0"},
      {{"", "ses_9", "", kDocument, "", "", true},
       "1.18.1",
       "ses_9",
       "opencode import: export info.id mismatch: expected \"ses_9\", got \"ses_1\""},
      {{"", "", "", kDocument, "", "", true}, "1.18.1", "ses_1", ""},
      // the import's answer
      {{"", "ses_1", "", kDocument, "", "", true}, "1.18.1", R"({"id": ""})", ""},
      {{"", "ses_1", "", kDocument, "", "", true},
       "1.18.1",
       "done: ses_2 then ses_1",
       "opencode import identity mismatch: expected \"ses_1\", got \"ses_2\""},
      {{"", "", "", kDocument, "", "", true},
       "1.18.1",
       "nothing",
       "opencode import did not report a session id"},
      {{"", "ses_1", "", kDocument, "", "", true},
       "1.18.1",
       R"({"sessionID":"ses_3"})",
       "opencode import identity mismatch: expected \"ses_1\", got \"ses_3\""},
  };
  for (const Case& c : cases) {
    setHarness(c.installed, "", c.importOut);
    // Without a server the workspace lookup is left out, so a row's result depends only on the
    // artifact, the installed version and the command's output.
    auto a = adapter();
    auto ref = a->ImportSession(kBackground, c.artifact);
    if (c.want.empty()) {
      ASSERT_TRUE(ref.ok()) << c.importOut << ": " << ref.error().text();
      EXPECT_EQ(ref->ID, "ses_1");
    } else {
      ASSERT_FALSE(ref.ok()) << c.want;
      EXPECT_EQ(ref.error().text(), c.want);
    }
    // Checked after successes and refusals alike, since either may have written the temporary
    // document.
    expectNoTempLeft();
  }
}

TEST_F(ArtifactsTest, ImportFailuresOfTheCommandAndTheWorkspace) {
  // The harness fails: its combined output, cut.
  setHarness("1.18.1", "", std::string(600, 'o'), 0, 2);
  auto a = adapter();
  auto failed = a->ImportSession(kBackground, SessionArtifact{"", "ses_1", "", kDocument, "", "", true});
  ASSERT_FALSE(failed.ok());
  // The script prints 600 characters, a newline and then its stderr line; the cut at 512 leaves
  // only the first part.
  EXPECT_EQ(failed.error().text(), "opencode import: exit status 2: " + std::string(512, 'o') + "...");
  expectNoTempLeft();

  // The server reports another directory.
  setHarness("1.18.1", "", "ses_1");
  server_.answer("GET /session/ses_1", {200, R"({"id":"ses_1","directory":"/elsewhere"})"});
  auto b = adapter("kilo", true);
  // The adapter was started while the script still answered 1.18.1, which kilo would refuse. The
  // import gets past the version gate, so the version is asked for at the import, not at Start.
  setHarness("7.3.21", "", "ses_1");
  auto mismatch = b->ImportSession(
      kBackground,
      SessionArtifact{"", "ses_1", "", R"({"info":{"id":"ses_1","version":"7.3.21","directory":"/x"}})", "",
                      "", true});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(),
            "kilo import workspace mismatch: expected \"" + project_ + "\", got \"/elsewhere\"");
  // ... or does not know the session: the lookup's own error.
  server_.answer("GET /session/ses_1", {404, "gone"});
  auto unknown = b->ImportSession(
      kBackground,
      SessionArtifact{"", "ses_1", "", R"({"info":{"id":"ses_1","version":"7.3.21","directory":"/x"}})", "",
                      "", true});
  ASSERT_FALSE(unknown.ok());
  // The lookup's error is passed on unchanged, without the "kilo import" prefix that the mismatch
  // above has.
  EXPECT_EQ(unknown.error().text(), "attach exact session \"ses_1\" returned 404 body=gone");
  expectNoTempLeft();

  // No project yet: nothing is run.
  std::filesystem::remove(dir_.path() + "/imported.json");
  // Never started, so it has no project, although the harness itself is usable.
  auto fresh = NewAdapter();
  setHarness("1.18.1", "", "ses_1");
  auto noProject =
      fresh->ImportSession(kBackground, SessionArtifact{"", "ses_1", "", kDocument, "", "", true});
  ASSERT_FALSE(noProject.ok());
  EXPECT_EQ(noProject.error().text(), "opencode import: destination workspace is unavailable");
  // The copy left by the earlier imports was removed above, so a file here could only come from
  // this call.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/imported.json"));
}

// Returns the digest as lower-case hex, the form the import compares against.
std::string sha256(const std::string& text) {
  // The harness-independent way: sha256sum, so the test does not share the code under test.
  const std::string path = ::testing::TempDir() + "/travik-sha-input";
  // The temporary stream is flushed and closed at the end of this statement, before the command
  // reads the file.
  std::ofstream(path, std::ios::binary) << text;
  FILE* p = ::popen(("sha256sum " + path).c_str(), "r");
  char buf[65] = {};
  // sha256sum prints 64 hex digits and then the file name, so reading 64 bytes takes just the
  // digest. The string is built from the count actually read, so a short read gives a shorter
  // string that matches no hash.
  const size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  std::filesystem::remove(path);
  return std::string(buf, n);
}

}  // namespace
}  // namespace travik::harnessruntime::opencode
