// The run's record on disk: the event journal (lines, group commit, limit, a failing
// disk, reading it back in pieces), the run folder with its lock and checkpoint lines.
#include "runproxy/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "runproxy/journal/run_folder.h"
#include "runproxy/sse/broadcaster.h"

namespace travik::runproxy::journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same seq gives the same text each time, so tests rebuild the expected lines instead of
// storing them. Seq 14, for example, is a tool_result with the text "hi 14", stamped 14 seconds
// after the base time.
std::string eventJSON(int64_t seq, const std::string& text = "hi") {
  harnessruntime::NormalizedEvent e;
  e.Seq = seq;
  e.Kind = seq % 7 == 0 ? "tool_result" : "message_delta";
  e.Payload = boost::json::object{{"text", text + " " + std::to_string(seq)}, {"n", seq}};
  e.CreatedAt = base::Timestamp{1767225600 + seq, 5000, 0};
  return harnessruntime::encodeJSON(e);
}

// Decodes the line as the journal stores it before framing it, so the expected frame comes from
// the same text a reader starts from.
std::string frameOf(int64_t seq) {
  auto e = harnessruntime::decodeNormalizedEvent(eventJSON(seq));
  return sse::eventFrame(*e);
}

// The journal's log callback writes to logs_, so a journal must not outlive the fixture. The tests
// keep theirs in local variables.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-journal-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
  }
  std::shared_ptr<Journal> open(JournalOptions options = {}) {
    auto j = Journal::open(dir_.path() + "/events.jsonl", options,
                           [this](const std::string& l) { logs_.push_back(l); });
    // Not an ASSERT, because those return without a value and this method has to return a pointer;
    // on failure it returns null.
    EXPECT_TRUE(j.ok()) << j.error().text();
    return j.ok() ? *j : nullptr;
  }
  std::string fileText() const { return *base::readFile(dir_.path() + "/events.jsonl"); }

  base::TempDir dir_;
  std::vector<std::string> logs_;
};

TEST_F(JournalTest, EachEventIsOneLineAndSyncMakesItDurable) {
  auto j = open();
  std::string want;
  for (int64_t s = 1; s <= 3; ++s) {
    ASSERT_EQ(j->append(s, eventJSON(s)), Journal::Append::ok);
    want += eventJSON(s) + "\n";
  }
  // Written at once, before any sync: a killed process leaves them to the kernel.
  EXPECT_EQ(fileText(), want);
  EXPECT_EQ(j->lastSeq(), 3);
  ASSERT_TRUE(j->sync().ok());
  // lastSeq() moves with each append, durableSeq() only once the lines are synced.
  EXPECT_EQ(j->durableSeq(), 3);
  // Read here and not assumed to be 1, since the background committer may have synced as well.
  const int64_t syncs = j->syncCount();
  EXPECT_GE(syncs, 1);
  ASSERT_TRUE(j->sync().ok());
  EXPECT_EQ(j->syncCount(), syncs) << "nothing new: no fdatasync";
  EXPECT_EQ(fs::status(j->path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(JournalTest, TheCommitterMakesPendingLinesDurableOnItsOwn) {
  JournalOptions options;
  options.commitInterval = 20ms;
  auto j = open(options);
  for (int64_t s = 1; s <= 50; ++s) ASSERT_EQ(j->append(s, eventJSON(s)), Journal::Append::ok);
  bool durable = false;
  // Polls for about five seconds at most (1000 times 5 ms) and stops as soon as the lines are
  // durable. sync() is not called, so only the committer can get them there.
  for (int i = 0; i < 1000 && !durable; ++i) {
    durable = j->durableSeq() == 50;
    if (!durable) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(durable) << "durable through " << j->durableSeq();
  // One commit took all fifty lines.
  EXPECT_LE(j->syncCount(), 2);
}

TEST_F(JournalTest, ALimitStopsTheJournalAndSaysSo) {
  JournalOptions options;
  // Room for two lines, their two newlines and 10 bytes more, which is too little for a third
  // event.
  options.maxBytes = eventJSON(1).size() + eventJSON(2).size() + 2 + 10;
  auto j = open(options);
  EXPECT_EQ(j->append(1, eventJSON(1)), Journal::Append::ok);
  EXPECT_EQ(j->append(2, eventJSON(2)), Journal::Append::ok);
  EXPECT_FALSE(j->full());
  EXPECT_EQ(j->append(3, eventJSON(3)), Journal::Append::full);
  EXPECT_TRUE(j->full());
  // These two bytes and a newline would fit in the 10 left over, so the refusal shows that being
  // full is lasting. Otherwise the record would get a hole.
  EXPECT_EQ(j->append(4, "{}"), Journal::Append::full) << "nothing after the limit, however small";
  EXPECT_EQ(fileText(), eventJSON(1) + "\n" + eventJSON(2) + "\n");
  // Reaching the limit is a state of its own, not a disk failure.
  EXPECT_FALSE(j->failure());
}

// /dev/full can be opened, but each write to it fails for lack of space. Both appends and the sync
// fail, yet only one line is logged.
TEST_F(JournalTest, AFailingDiskIsLoggedOnceWithItsCause) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
  auto opened = Journal::open("/dev/full", {}, [this](const std::string& l) { logs_.push_back(l); });
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto j = *opened;
  EXPECT_EQ(j->append(1, eventJSON(1)), Journal::Append::failed);
  EXPECT_EQ(j->append(2, eventJSON(2)), Journal::Append::failed);
  EXPECT_FALSE(j->sync().ok());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0],
            "run-proxy: event journal failed: write /dev/full: no space left on device; the run goes on from "
            "memory");
  ASSERT_TRUE(j->failure());
  // The number stays at 0, as no event reached the file.
  EXPECT_EQ(j->lastSeq(), 0);
}

TEST_F(JournalTest, AReaderGivesTheFramesInBoundedPiecesFromAnyPoint) {
  auto j = open();
  for (int64_t s = 1; s <= 3000; ++s) ASSERT_EQ(j->append(s, eventJSON(s)), Journal::Append::ok);
  auto reader = Journal::openReader(j);
  struct Case {
    int64_t after;
    std::size_t piece;
  };
  for (const Case& c : {Case{0, 4096}, Case{2500, 1000}, Case{1, 1 << 20}, Case{-1, 300}}) {
    SCOPED_TRACE(c.after);
    std::string got;
    std::size_t largest = 0;
    // The cursor is the last event already received. Events start at 1, so -1 must read the same
    // as 0.
    int64_t at = std::max<int64_t>(c.after, 0);
    for (;;) {
      std::string piece;
      auto r = reader->appendFrames(at, c.piece, piece);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->resumesAt, 0);
      // An unchanged cursor means nothing is left; this is how a caller knows to stop.
      if (r->last == at) break;
      largest = std::max(largest, piece.size());
      got += piece;
      at = r->last;
    }
    EXPECT_EQ(at, 3000);
    std::string want;
    for (int64_t s = std::max<int64_t>(c.after, 0) + 1; s <= 3000; ++s) want += frameOf(s);
    // Compared as a bool so that a failure prints 200 characters and not two very long strings.
    EXPECT_TRUE(got == want) << got.substr(0, 200);
    // A piece passes its size by one frame at most.
    EXPECT_LE(largest, c.piece + frameOf(3000).size());
  }
  // Events appended later are read by the same reader.
  ASSERT_EQ(j->append(3001, eventJSON(3001)), Journal::Append::ok);
  std::string piece;
  EXPECT_EQ(reader->appendFrames(3000, 4096, piece)->last, 3001);
  EXPECT_EQ(piece, frameOf(3001));
}

TEST_F(JournalTest, AReaderStopsAtAHole) {
  auto j = open();
  // append() accepts the jump from 5 to 9; it is the reader that reports it.
  for (int64_t s : {1, 2, 3, 4, 5, 9, 10, 11, 12}) ASSERT_EQ(j->append(s, eventJSON(s)), Journal::Append::ok);
  auto reader = Journal::openReader(j);
  std::string out;
  auto first = reader->appendFrames(0, 1 << 20, out);
  EXPECT_EQ(first->last, 5);
  EXPECT_EQ(first->resumesAt, 9) << "6 to 8 are not in the record";
  // Asking again from the edge adds no frames but still names 9. A caller needs resumesAt to tell
  // a hole from the end of the record, where it is 0.
  auto again = reader->appendFrames(5, 1 << 20, out);
  EXPECT_EQ(again->last, 5);
  EXPECT_EQ(again->resumesAt, 9);
  // Passes 8, one less than resumesAt, because the argument is the last event already held.
  auto rest = reader->appendFrames(8, 1 << 20, out);
  EXPECT_EQ(rest->last, 12);
  EXPECT_EQ(rest->resumesAt, 0);
  std::string want;
  for (int64_t s : {1, 2, 3, 4, 5, 9, 10, 11, 12}) want += frameOf(s);
  // All three calls appended to the same string, so this also shows that the second one added
  // nothing.
  EXPECT_EQ(out, want);
}

TEST_F(JournalTest, ForEachLineLeavesOutALineCutShort) {
  const std::string path = dir_.path() + "/cut.jsonl";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += eventJSON(i + 1) + "\n";  // several read pieces
  text += R"({"seq":5001,"kind":"mess)";
  ASSERT_TRUE(base::writeFileAtomic(path, text).ok());
  int64_t count = 0;
  int64_t last = 0;
  ASSERT_TRUE(forEachLine(path, [&](std::string_view line) {
                ++count;
                last = seqOfLine(line);
                // The callback gets the line without its newline.
                EXPECT_EQ(line, eventJSON(last));
                return true;
              }).ok());
  EXPECT_EQ(count, 5000);
  EXPECT_EQ(last, 5000);
  // A missing file is an error, not an empty journal.
  EXPECT_FALSE(forEachLine(dir_.path() + "/none", [](std::string_view) { return true; }).ok());
}

TEST_F(JournalTest, RunFolderLockMetaAndCheckpointLines) {
  const std::string runs = dir_.path() + "/runs";
  const RunMeta meta{"run/7%", "1.4.2", 3, "2026-12-31T23:00:00Z"};
  auto folder = RunFolder::create(runs, meta);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  // The slash is escaped so the id stays one folder name, and the percent sign so that the ids
  // "run/7" and "run%2F7" do not share a folder.
  EXPECT_EQ(folder->path(), runs + "/run%2F7%25");
  EXPECT_EQ(fs::status(runs).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto back = folder->readMeta();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->RunID, "run/7%");
  EXPECT_EQ(back->WrapperVersion, "1.4.2");
  EXPECT_EQ(back->Generation, 3);
  EXPECT_EQ(back->StartedAt, "2026-12-31T23:00:00Z");

  // Held: nobody else takes it, nor starts the same run over it.
  auto other = RunFolder::claim(folder->path());
  ASSERT_FALSE(other.ok());
  // The error has its own type, so callers can tell a folder in use from other failures without
  // reading the text.
  EXPECT_NE(other.error().self<FolderInUse>(), nullptr);
  EXPECT_EQ(other.error().text(), "run folder " + folder->path() + " is in use by a running run-proxy");
  EXPECT_FALSE(RunFolder::create(runs, meta).ok());

  // Checkpoint lines; a line cut short by a crash is left out.
  {
    std::string lines = encodeIntent({"d-1", 1, 100, 50, 1, false}) + encodeIntent({"", 0, 100, 0, 0, true}) +
                        encodeIntent({"d-2", 2, 180, 70, 2, false}) + R"({"deliveryId":"d-3",)";
    ASSERT_TRUE(base::writeFileAtomic(folder->checkpointsPath(), lines).ok());
  }
  auto intents = folder->readIntents();
  ASSERT_TRUE(intents.ok());
  // The fourth line is dropped without failing the read, so the three whole ones stay usable.
  ASSERT_EQ(intents->size(), 3u);
  EXPECT_EQ((*intents)[0].DeliveryID, "d-1");
  EXPECT_TRUE((*intents)[1].Accepted);
  EXPECT_EQ((*intents)[1].LastSeq, 100);
  EXPECT_EQ((*intents)[2].BatchSeq, 2);
  EXPECT_EQ((*intents)[2].TokensConsumed, 70);
  ASSERT_TRUE(base::writeFileAtomic(folder->journalPath(), eventJSON(1) + "\n").ok());

  // Let go (its owner died): the same run starting again moves it aside, whole.
  const std::string path = folder->path();
  // Overwriting the result destroys the folder object in it, which lets go of the lock. The path
  // was copied first because it cannot be asked for afterwards.
  folder = base::Error("released");
  auto again = RunFolder::create(runs, meta);
  ASSERT_TRUE(again.ok()) << again.error().text();
  RunsUsage usage = scanRuns(runs);
  ASSERT_EQ(usage.folders.size(), 2u);
  EXPECT_EQ(usage.folders[0], path);
  EXPECT_EQ(usage.folders[1].rfind(path + ".left-", 0), 0u) << usage.folders[1];
  EXPECT_EQ(*base::readFile(usage.folders[1] + "/events.jsonl"), eventJSON(1) + "\n");
  // More than the journal alone, as other files in the folders count too.
  EXPECT_GT(usage.bytes, eventJSON(1).size());
  ASSERT_TRUE(again->remove().ok());
  EXPECT_FALSE(fs::exists(path));
  // A runs directory that does not exist counts as having no folders.
  EXPECT_EQ(scanRuns(dir_.path() + "/none").folders.size(), 0u);
}

}  // namespace
}  // namespace travik::runproxy::journal
