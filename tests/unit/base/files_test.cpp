/*
 * Runs the file helpers against real directories: whole-file reads, atomic replacement, directory
 * creation and temporary directories that remove themselves. Each test works inside its own
 * TempDir and compares complete directory listings, so a leftover temporary file fails the test
 * even when the target is right. Tests that check modes fix the umask first where it matters. One
 * test drops root in a child process, and another reads while a second thread keeps replacing the
 * file.
 */
#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/fd.h"

namespace travik::base {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because the ASSERT macros need a function returning void. Ownership passes to the
// caller, so the directory lasts as long as the caller's variable.
TempDir makeTempDir() {
  Result<TempDir> dir = TempDir::create("travik-files-test-");
  EXPECT_TRUE(dir.ok()) << dir.error().text();
  return std::move(dir).value();
}

// Includes names that start with a dot, which is how a leftover temporary file would show up. The
// set hides the unspecified order of directory_iterator.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Sets up files without the functions under test. A failed ASSERT here leaves this helper, not the
// calling test.
void writePlain(const std::string& path, const std::string& data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test so that modes are predictable, and puts it back.
class UmaskGuard {
 public:
  // umask() installs the new mask and returns the old one in a single call. The mask belongs to
  // the whole process, so it also applies to other threads while the guard lives.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(ErrnoText, ReadsLikeGo) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTEMPTY, "directory not empty"},
      {EDOTDOT, "RFS specific error"},  // an acronym keeps its capitals
      {ENOTNAM, "not a XENIX named type file"},
      {9999, "errno 9999"},
  };
  for (const Case& c : cases) EXPECT_EQ(errnoText(c.errnum), c.text) << c.errnum;
}

TEST(ReadFile, ReturnsBytesExactly) {
  TempDir dir = makeTempDir();
  std::string path = dir.path() + "/data";
  // The length is given because the literal holds a NUL: without it the string would end after "a"
  // and the test would lose the bytes that matter.
  std::string data("a\0b\n\xff", 5);
  writePlain(path, data);
  Result<std::string> got = readFile(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, data);
}

TEST(ReadFile, ErrorsNameTheOperationAndPath) {
  TempDir dir = makeTempDir();
  writePlain(dir.path() + "/file", "x");
  // On Linux a directory can be opened for reading and fails only at read(), so its error names
  // "read" while the other two name "open".
  struct Case {
    std::string path;
    std::string text;
    int errnum;
  } cases[] = {
      {dir.path() + "/missing", "open " + dir.path() + "/missing: no such file or directory", ENOENT},
      {dir.path(), "read " + dir.path() + ": is a directory", EISDIR},
      {dir.path() + "/file/x", "open " + dir.path() + "/file/x: not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    Result<std::string> got = readFile(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), c.text);
    const OsError* os = got.error().as<OsError>();
    ASSERT_NE(os, nullptr) << c.path;
    EXPECT_EQ(os->errnum(), c.errnum) << c.path;
  }
}

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTempFile) {
  // 022 clears the write bits of group and others, which 0640 does not have, so the expected mode
  // is the requested one.
  UmaskGuard umask(022);
  TempDir dir = makeTempDir();
  std::string path = dir.path() + "/state.json";
  // The longer old text would leave a visible tail if the file were overwritten in place without
  // truncation.
  writePlain(path, "old content that is longer than the new one");

  ASSERT_TRUE(writeFileAtomic(path, "new", 0640).ok());
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"state.json"});

  ASSERT_TRUE(writeFileAtomic(dir.path() + "/fresh", "").ok());
  EXPECT_EQ(*readFile(dir.path() + "/fresh"), "");
  EXPECT_EQ(modeOf(dir.path() + "/fresh"), 0600u);
}

// True when text is head, then one or more digits, then tail.
bool matchesWithDigits(const std::string& text, const std::string& head, const std::string& tail) {
  // Equal length is refused too, so at least one character is left for the digits and head and
  // tail cannot overlap. With head "ab" and tail "c", "ab1c" has 4 characters against 3 and leaves
  // "1", while "abc" is turned down here.
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  return middle.find_first_not_of("0123456789") == std::string::npos;
}

TEST(WriteFileAtomic, FailureLeavesTargetAndDirectoryAsTheyWere) {
  TempDir dir = makeTempDir();
  // A non-empty directory as the target makes the final rename fail after the
  // temporary file was written, and shows the temporary file's name in the error.
  ASSERT_TRUE(ensureDir(dir.path() + "/taken/inside").ok());
  const std::string& d = dir.path();
  // With an empty prefix the temporary name is built from the target's, as in ".taken123.tmp"; a
  // given prefix replaces that part, as in "tmp-123.tmp". The first two cases fail at the rename,
  // the last already at the open because its parent directory is missing.
  struct Case {
    std::string target;
    std::string prefix;
    std::string head, tail;  // the error text around the random digits
  } cases[] = {
      {d + "/taken", "", "rename " + d + "/.taken", ".tmp " + d + "/taken: is a directory"},
      {d + "/taken", "tmp-", "rename " + d + "/tmp-", ".tmp " + d + "/taken: is a directory"},
      {d + "/missing/file", "", "open " + d + "/missing/.file", ".tmp: no such file or directory"},
  };
  for (const Case& c : cases) {
    std::set<std::string> before = listDir(d);
    Status status = writeFileAtomic(c.target, "data", 0600, c.prefix);
    ASSERT_FALSE(status.ok()) << c.target;
    EXPECT_TRUE(matchesWithDigits(status.error().text(), c.head, c.tail)) << status.error().text();
    EXPECT_EQ(listDir(d), before);
    EXPECT_EQ(listDir(d + "/taken"), std::set<std::string>{"inside"});
  }
}

TEST(AtomicFile, PublishesOnlyOnCommitAndRemovesWhatWasAbandoned) {
  UmaskGuard umask(022);
  TempDir dir = makeTempDir();
  const std::string& d = dir.path();
  const std::string target = d + "/cache.json";
  writePlain(target, "old");

  {
    // Written and closed but never committed: the target keeps its content and the
    // temporary file goes with its owner.
    Result<AtomicFile> abandoned = AtomicFile::create(d, "cache-", ".json.tmp", 0600);
    ASSERT_TRUE(abandoned.ok()) << abandoned.error().text();
    EXPECT_TRUE(matchesWithDigits(abandoned->path(), d + "/cache-", ".json.tmp")) << abandoned->path();
    ASSERT_TRUE(abandoned->write("never published").ok());
    ASSERT_TRUE(abandoned->close().ok());
    // The target and the closed temporary file, which stays on disk until its owner goes.
    EXPECT_EQ(listDir(d).size(), 2u);
  }
  EXPECT_EQ(listDir(d), std::set<std::string>{"cache.json"});
  EXPECT_EQ(*readFile(target), "old");

  {
    Result<AtomicFile> file = AtomicFile::create(d, "cache-", ".json.tmp", 0640);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->write("new").ok());
    ASSERT_TRUE(file->close().ok());
    ASSERT_TRUE(file->commit(target).ok());
  }  // the owner goes after the commit and must not remove what it published
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(listDir(d), std::set<std::string>{"cache.json"});
}

TEST(WriteFileAtomic, UnwritableDirectoryFailsWithoutLeavingAFile) {
  // The test may run as root, who writes anywhere: the attempt runs in a child that
  // gives up root first. "threadsafe" runs the whole test again in a fresh process, so
  // everything is checked inside the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir = makeTempDir();
  // Other users need search permission on the parent. Without it the child would be refused here
  // already and never test the missing write permission of "locked".
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.path() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  // The child's exit code tells what went wrong: 2 when root could not be given up, 3 when the
  // write succeeded or failed with another error, 4 when a file was left behind.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
        Status status = writeFileAtomic(locked + "/file", "data");
        if (status.ok() || status.error().text().find(": permission denied") == std::string::npos) ::_exit(3);
        ::_exit(listDir(locked).empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WriteFileAtomic, ConcurrentReaderSeesOnlyCompleteVersions) {
  TempDir dir = makeTempDir();
  std::string path = dir.path() + "/big";
  constexpr size_t kSize = 1 << 20;
  ASSERT_TRUE(writeFileAtomic(path, std::string(kSize, 'a')).ok());

  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      // Each version is 1 MiB of a single letter, and neighbouring versions differ, so a mix of
      // two versions shows as two letters in one read. The letters run from 'b' to 'u' and then
      // start again.
      Status status = writeFileAtomic(path, std::string(kSize, static_cast<char>('b' + i % 20)));
      EXPECT_TRUE(status.ok()) << status.error().text();
    }
    writerDone = true;
  });
  int reads = 0, torn = 0;
  std::string firstProblem;
  bool last = false;
  while (!last) {
    // Loaded before the read, so the final pass starts its read after the last write is complete.
    // It also gives at least one read if the writer finishes first.
    last = writerDone.load();
    Result<std::string> got = readFile(path);
    ++reads;
    // A failed read counts as torn as well, because a rename over the old file leaves no moment
    // without one. The size test comes first and keeps (*got)[0] from being evaluated on an empty
    // string.
    bool whole = got.ok() && got->size() == kSize &&
                 std::all_of(got->begin(), got->end(), [&](char ch) { return ch == (*got)[0]; });
    if (!whole) {
      ++torn;
      if (firstProblem.empty()) {
        firstProblem = got.ok() ? "read " + std::to_string(got->size()) + " mixed bytes" : got.error().text();
      }
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; first: " << firstProblem;
  // The last round has i = 39, and 39 % 20 = 19 gives the letter 'u'.
  EXPECT_EQ(*readFile(path), std::string(kSize, static_cast<char>('b' + 39 % 20)));
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"big"});
}

TEST(EnsureDir, CreatesMissingLevelsWithModeAndKeepsExistingOnes) {
  UmaskGuard umask(022);
  TempDir dir = makeTempDir();
  std::string existing = dir.path() + "/existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0711), 0);

  // The trailing slash must not add a level. The mode applies to both created levels, not just the
  // last, while the existing directory keeps its 0711.
  ASSERT_TRUE(ensureDir(existing + "/a/b/", 0750).ok());
  EXPECT_EQ(modeOf(existing), 0711u);
  EXPECT_EQ(modeOf(existing + "/a"), 0750u);
  EXPECT_EQ(modeOf(existing + "/a/b"), 0750u);

  ASSERT_TRUE(ensureDir(existing + "/a/b").ok());  // already there
  ASSERT_TRUE(ensureDir(existing + "/c").ok());
  EXPECT_EQ(modeOf(existing + "/c"), 0700u);  // the default
}

TEST(EnsureDir, FileInTheWayIsNotADirectory) {
  TempDir dir = makeTempDir();
  std::string file = dir.path() + "/file";
  writePlain(file, "x");
  // Whether the file is the path itself or one of its parents, the error names it.
  for (const std::string& path : {file, file + "/sub/deeper"}) {
    Status status = ensureDir(path);
    ASSERT_FALSE(status.ok()) << path;
    EXPECT_EQ(status.error().text(), "mkdir " + file + ": not a directory");
  }
}

TEST(TempDir, LivesUnderTmpdirAndIsRemovedWithItsContentButNotLinkTargets) {
  TempDir outer = makeTempDir();
  std::string outside = outer.path() + "/outside";
  writePlain(outside, "keep");

  const char* saved = ::getenv("TMPDIR");
  // Copied at once, because the setenv() calls below may invalidate the pointer from getenv().
  // After them, saved serves only to tell whether the variable was set.
  std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  EXPECT_EQ(tempDirectory(), outer.path());
  Result<TempDir> created = TempDir::create("inner-");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset.
  EXPECT_EQ(tempDirectory(), "/tmp");
  // Put back before the ASSERT on the result, which could otherwise leave the test early with the
  // variable changed for the tests that follow.
  if (saved) {
    ::setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(created.ok()) << created.error().text();

  std::string path;
  {
    TempDir inner = std::move(created).value();
    path = inner.path();
    // rfind() with position 0 tries only the start of the string, so a result of 0 means "starts
    // with".
    EXPECT_EQ(path.rfind(outer.path() + "/inner-", 0), 0u) << path;
    EXPECT_EQ(modeOf(path), 0700u);
    ASSERT_TRUE(ensureDir(path + "/a/b").ok());
    writePlain(path + "/a/b/f", "x");
    writePlain(path + "/top", "y");
    // This link leads back to the directory that contains inner. A removal that followed links
    // would delete the "outside" file and run into its own tree again.
    ASSERT_EQ(::symlink(outer.path().c_str(), (path + "/a/link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (path + "/link-to-file").c_str()), 0);
    TempDir moved(std::move(inner));  // only the new owner removes it
    // The empty path marks that inner no longer owns a directory. Both objects are destroyed at
    // the end of this block.
    EXPECT_TRUE(inner.path().empty());
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(*readFile(outside), "keep");
  EXPECT_EQ(listDir(outer.path()), std::set<std::string>{"outside"});
}

TEST(TempDir, RemoveIsExplicitAndFinal) {
  TempDir dir = makeTempDir();
  std::string path = dir.path();
  writePlain(path + "/f", "x");
  ASSERT_TRUE(dir.remove().ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(dir.path().empty());
  // A second remove() finds an empty path and succeeds, just as removeAll() does for a path that
  // does not exist.
  EXPECT_TRUE(dir.remove().ok());
  EXPECT_TRUE(removeAll(path + "/never-existed").ok());
}

}  // namespace
}  // namespace travik::base
