/*
 * Exercises the persisted setup record end to end: the Mark functions write a real file under a
 * temporary HOME, and the tests check both its raw bytes and what Read() decodes from it. Fixture
 * tests share that HOME through the process environment, so the path helpers and the code under
 * test resolve to the same file. Some cases plant broken files or obstacles by hand to pin exact
 * error texts. The last test runs a polling reader against a writer to check that replacement is
 * atomic.
 */
#include "setupstate/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"

namespace travik::setupstate {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary directory for one test and puts it back afterwards.
class StateTest : public ::testing::Test {
 protected:
  // The old HOME must be captured before setenv replaces it, or TearDown would have nothing to
  // restore.
  void SetUp() override {
    auto dir = base::TempDir::create("travik-setupstate-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    // Moved into the fixture so that the directory handle lives for the whole test and not just
    // for SetUp.
    home_ = std::move(*dir);
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* saved = std::getenv("HOME")) savedHome_ = saved;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // An unset HOME and an empty one are different states, so a variable that was absent is removed
  // again and not set to "".
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::string stateDir() const { return home_.path() + "/.travik/state"; }
  std::string stateFile() const { return stateDir() + "/post-create.json"; }
  // Reads in binary so that comparisons see the exact bytes; a file that can't be opened yields
  // "".
  std::string content() const {
    std::ifstream in(stateFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeStateFile(const std::string& text) const {
    fs::create_directories(stateDir());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following Read() opens it.
    std::ofstream(stateFile(), std::ios::binary) << text;
  }
  // Lists leftovers of the write-then-rename step by their name prefix. The state directory must
  // exist, since directory_iterator throws otherwise.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(stateDir())) {
      if (e.path().filename().string().starts_with(".post-create-")) out.push_back(e.path().string());
    }
    return out;
  }

  base::TempDir home_;
  // Empty when HOME was not set before the test.
  std::optional<std::string> savedHome_;
};

// Takes well-formed literals only, because the result is dereferenced even after a failed
// expectation. ASSERT_TRUE can't be used here: it needs a function returning void.
base::Timestamp at(const char* text) {
  auto t = base::parseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return *t;
}

// A missing file is a normal state and not an error: the caller gets a default State and exists ==
// false.
TEST_F(StateTest, ReadWithoutFile) {
  ReadResult r = Read();
  EXPECT_FALSE(r.exists);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.state, State{});
}

TEST_F(StateTest, RunningRecordIsExactAndInUTC) {
  // The two-hour offset is subtracted and the fraction loses its trailing zeros:
  // 05:04:05.500+02:00 is stored as 03:04:05.5Z.
  ASSERT_TRUE(MarkRunning(at("2026-01-02T05:04:05.500+02:00")).ok());
  EXPECT_EQ(content(),
            "{\n"
            "  \"status\": \"running\",\n"
            "  \"startedAt\": \"2026-01-02T03:04:05.5Z\"\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  // The mask drops the file-type bits, leaving just the permissions: owner-only access for the
  // file, and below for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(tempFiles().empty());

  ReadResult r = Read();
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(r.state.Status, StatusRunning);
  EXPECT_EQ(base::formatRFC3339(r.state.StartedAt), "2026-01-02T03:04:05.5Z");
  EXPECT_FALSE(r.state.CompletedAt.has_value());
  EXPECT_TRUE(r.state.FailedTasks.empty());
}

TEST_F(StateTest, FailedReplacesRunningAndKeepsStartedAt) {
  const base::Timestamp started = at("2026-01-02T03:04:05Z");
  ASSERT_TRUE(MarkRunning(started).ok());
  // Taken before the call so that it is a lower bound for the completion time that MarkFailed
  // picks itself.
  const base::Timestamp before = base::Timestamp::nowUTC();
  ASSERT_TRUE(MarkFailed(started, {"b", "a"}).ok());
  // completedAt comes from the clock, so the text is matched by pattern; everything else is fixed,
  // including the task order "b", "a", which must not be sorted.
  EXPECT_TRUE(std::regex_match(content(), std::regex("\\{\n"
                                                     "  \"status\": \"failed\",\n"
                                                     "  \"startedAt\": \"2026-01-02T03:04:05Z\",\n"
                                                     "  \"completedAt\": \"[0-9T:.-]+Z\",\n"
                                                     "  \"failedTasks\": \\[\n"
                                                     "    \"b\",\n"
                                                     "    \"a\"\n"
                                                     "  \\]\n"
                                                     "\\}\n")))
      << content();
  ReadResult r = Read();
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_EQ(r.state.Status, StatusFailed);
  EXPECT_EQ(r.state.StartedAt, started);
  ASSERT_TRUE(r.state.CompletedAt.has_value());
  // Compares whole seconds, so a completion within the same second as the lower bound passes.
  EXPECT_GE(r.state.CompletedAt->seconds, before.seconds);
  EXPECT_EQ(r.state.FailedTasks, (std::vector<std::string>{"b", "a"}));

  // A success written over a failure must drop the failedTasks key altogether, not leave the old
  // list or an empty one.
  ASSERT_TRUE(MarkSucceeded(started).ok());
  r = Read();
  EXPECT_EQ(r.state.Status, StatusSucceeded);
  EXPECT_TRUE(r.state.CompletedAt.has_value());
  EXPECT_EQ(content().find("failedTasks"), std::string::npos);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StateTest, ReadDecodesLenientlyAndReportsBrokenFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;  // "" = decodes
    std::string wantStatus;
  };
  // The table separates near neighbours: an empty file reports "EOF", while text cut off inside a
  // string reports "unexpected EOF". The last row shows that unknown keys, unknown status values
  // and trailing text are tolerated.
  const Case cases[] = {
      {"empty file", "", "EOF", ""},
      {"broken JSON", "{\"status\": \"run", "unexpected EOF", ""},
      {"not an object", "[]", "json: cannot unmarshal array into value of type State", ""},
      {"status not a string", R"({"status": 1})",
       "json: cannot unmarshal number into field State.status of type string", ""},
      {"bad time", R"({"status":"running","startedAt":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")", ""},
      {"failedTasks not a list", R"({"failedTasks": "a"})",
       "json: cannot unmarshal string into field State.failedTasks of type array of strings", ""},
      {"unknown status kept, names matched regardless of case, trailing text ignored",
       R"({"STATUS":"paused","extra":true} trailing)", "", "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeStateFile(c.text);
    ReadResult r = Read();
    // exists tells that a file was found, so it stays true even when its content can't be decoded.
    EXPECT_TRUE(r.exists);
    if (c.wantError.empty()) {
      ASSERT_FALSE(r.error.has_value()) << r.error->text();
      EXPECT_EQ(r.state.Status, c.wantStatus);
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->text(), c.wantError);
      // No partly decoded value may leak out: in the "bad time" row a valid status precedes the
      // bad startedAt, yet the result must equal a default State.
      EXPECT_EQ(r.state, State{});
    }
  }
}

// With no home there is no path to look at, so exists is false but, unlike with a missing file, an
// error is set.
TEST_F(StateTest, ReadWithoutHome) {
  ::unsetenv("HOME");
  ReadResult r = Read();
  EXPECT_FALSE(r.exists);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->text().starts_with("resolve home directory: ")) << r.error->text();
}

TEST_F(StateTest, WriteFailures) {
  // The state directory cannot be made below a regular file.
  std::ofstream(home_.path() + "/.travik") << "x";
  auto status = MarkRunning(base::Timestamp::nowUTC());
  ASSERT_FALSE(status.ok());
  // The message names the requested directory first and then the component that blocked it, here
  // .travik and not state below it.
  EXPECT_EQ(status.error().text(), "failed to create state directory " + stateDir() + ": mkdir " +
                                       home_.path() + "/.travik: not a directory");
  // The obstacle has to go, or the next write would fail at the same step and never reach the
  // rename.
  fs::remove(home_.path() + "/.travik");

  // A directory in the record's place refuses the rename; the temporary file goes away.
  fs::create_directories(stateFile() + "/occupied");
  status = MarkSucceeded(base::Timestamp::nowUTC());
  ASSERT_FALSE(status.ok());
  // The middle of the temporary name varies, so just the text before and after it is checked.
  EXPECT_TRUE(status.error().text().starts_with("failed to publish setup state: rename " + stateDir() +
                                                "/.post-create-"))
      << status.error().text();
  EXPECT_TRUE(status.error().text().ends_with(".tmp " + stateFile() + ": is a directory"))
      << status.error().text();
  EXPECT_TRUE(tempFiles().empty());
}

// Matching is exact: "FAILED" in capitals, an empty status and unknown words all count as not
// terminal.
TEST(IsTerminal, OnlySucceededAndFailed) {
  struct Case {
    std::string status;
    bool want;
  };
  const Case cases[] = {{"running", false}, {"succeeded", true}, {"failed", true},
                        {"", false},        {"FAILED", false},   {"done", false}};
  for (const Case& c : cases) EXPECT_EQ(IsTerminal(c.status), c.want) << c.status;
}

// A reader polling the file while records are replaced many times must only ever see
// whole records. The failed record is made larger than a page so that a writer that
// wrote in place would be caught part-way.
TEST_F(StateTest, ConcurrentReaderNeverSeesAPartialRecord) {
  const base::Timestamp started = at("2026-01-02T03:04:05Z");
  // 300 names of 30 characters make 9000 bytes before quotes and indentation, more than two
  // 4096-byte pages.
  const std::vector<std::string> names(300, "a-task-with-a-rather-long-name");
  // Written before the reader starts, so a missing record seen by the reader is a real failure and
  // not a matter of start-up order.
  ASSERT_TRUE(MarkRunning(started).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Needs no lock: the reader thread alone touches it until join(), and the main thread looks at
  // it afterwards.
  std::vector<std::string> problems;
  std::thread reader([&] {
    while (!stop.load()) {
      ReadResult r = Read();
      ++reads;
      if (!r.exists || r.error) {
        // Checks that the fields belong together: a running record has no failed tasks, any other
        // has the complete list.
        problems.push_back(r.error ? r.error->text() : "record missing");
      } else if (r.state.StartedAt != started ||
                 !(r.state.Status == StatusRunning ? r.state.FailedTasks.empty()
                                                   : r.state.FailedTasks == names)) {
        problems.push_back("inconsistent record with status " + r.state.Status);
      }
    }
  });
  // Even rounds write the large failed record and odd ones the small running record, so each
  // replacement changes the file size.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((i % 2 == 0 ? MarkFailed(started, names) : MarkRunning(started)).ok());
  }
  while (reads.load() < 50) std::this_thread::yield();
  // Set after at least 50 reads, so the test can't pass merely because the writer finished before
  // the reader got going.
  stop = true;
  reader.join();
  // The streamed operands are evaluated only when the expectation fails, so front() is called only
  // on a non-empty vector.
  EXPECT_TRUE(problems.empty()) << problems.size() << " bad reads, first: " << problems.front();
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
}  // namespace travik::setupstate
