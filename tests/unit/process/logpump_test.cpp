#include "process/logpump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/files.h"
#include "process/proctable.h"
#include "process_test_util.h"

namespace travik::process {
namespace {

using testutil::readAll;
using testutil::waitUntil;

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void writeAll(int fd, const std::string& data) { ASSERT_TRUE(base::writeAll(fd, data, "pipe").ok()); }

// Two pipes into one log (two runs of a task) and lines of the program's own: all in
// order, rotated at the cap into <log>.1, so at most twice the cap stays.
TEST(LogPump, RotatesAtTheCapAndKeepsOneOldFile) {
  auto dir = base::TempDir::create("logpump");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/t.log";
  ASSERT_TRUE(base::writeFileAtomic(path, "old\n").ok());  // appended to, not replaced
  auto pump = LogPump::create(100);
  ASSERT_TRUE(pump.ok()) << pump.error().text();
  ASSERT_TRUE((*pump)->start().ok());
  auto first = (*pump)->attach(path);
  auto second = (*pump)->attach(path);
  ASSERT_TRUE(first.ok() && second.ok());

  writeAll(first->get(), std::string(46, 'a'));
  ASSERT_TRUE(waitUntil([&] { return sizeOf(path) == 50; }));
  writeAll(second->get(), std::string(60, 'b'));
  ASSERT_TRUE(waitUntil([&] { return sizeOf(path) == 10; }));
  EXPECT_EQ(readAll(path + ".1"), "old\n" + std::string(46, 'a') + std::string(50, 'b'));
  (*pump)->flush(path);
  ASSERT_TRUE((*pump)->write(path, "line\n").ok());
  EXPECT_EQ(readAll(path), std::string(10, 'b') + "line\n");
  first->reset();
  writeAll(second->get(), std::string(250, 'c'));
  ASSERT_TRUE(waitUntil([&] { return readAll(path) == std::string(65, 'c'); })) << readAll(path);
  EXPECT_EQ(readAll(path + ".1"), std::string(100, 'c')) << "the one before is replaced";
  struct stat st {};
  ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A reader that opens the log while it rotates always finds a file under its name (a
// `task logs` started during a flood must not fail); the two files hold the last writes.
TEST(LogPump, TheLogsNameIsNeverMissingDuringARotation) {
  auto dir = base::TempDir::create("logpump");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/t.log";
  auto pump = LogPump::create(64);
  ASSERT_TRUE(pump.ok()) << pump.error().text();
  ASSERT_TRUE((*pump)->start().ok());
  ASSERT_TRUE((*pump)->write(path, std::string(64, 'x')).ok());  // the log exists from here on
  std::atomic<bool> done{false};
  std::atomic<int> opens{0}, missing{0};
  std::thread reader([&] {
    while (!done) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        ++opens;
      } else if (errno == ENOENT) {
        ++missing;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*pump)->write(path, std::string(64, 'x')).ok());
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0) << "of " << opens.load() << " opens";
  EXPECT_GT(opens.load(), 0);
  EXPECT_EQ(readAll(path + ".1"), std::string(64, 'x'));
  EXPECT_EQ(readAll(path), std::string(64, 'x'));
  struct stat st {};
  EXPECT_NE(::stat((path + ".new").c_str(), &st), 0) << "no temporary file is left";
}

TEST(ProcTable, IdentifiesProcessesByPidAndStartTime) {
  const auto self = readProc(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_GT(self->startTime, 0u);
  bool listed = false;
  for (const ProcEntry& e : readProcTable())
    listed = listed || (e.pid == self->pid && e.startTime == self->startTime);
  EXPECT_TRUE(listed);

  // A child whose name holds ") (" parses all the same.
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, ") (x 1 2", 0, 0, 0);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitUntil([&] { return readAll("/proc/" + std::to_string(child) + "/comm") == ") (x 1 2\n"; }));
  const auto entry = readProc(child);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ppid, ::getpid());
  EXPECT_FALSE(signalIfSame(child, entry->startTime + 1, SIGKILL)) << "another start time: another process";
  EXPECT_FALSE(readProc(child)->ended());
  EXPECT_TRUE(signalIfSame(child, entry->startTime, SIGKILL));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(signalIfSame(child, entry->startTime, SIGKILL)) << "gone";
}

}  // namespace
}  // namespace travik::process
