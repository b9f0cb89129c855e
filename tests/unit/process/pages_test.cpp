#include "process/pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/files.h"

namespace travik::process {
namespace {

// Whether this process has the page at `addr` mapped (pagemap bit 63).
bool mapped(const void* addr) {
  base::UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr) / ::sysconf(_SC_PAGESIZE) * 8);
  if (!pagemap || ::pread(pagemap.get(), &entry, sizeof entry, at) != sizeof entry) return false;
  return (entry >> 63) != 0;
}

// A private mapping of a three-page file: page 0 only read, page 1 written (so a copy)
// before the mapping became read-only, page 2 never touched. Only page 0 is dropped, and
// page 1 keeps what was written, not the file's bytes.
TEST(ReleaseFilePages, DropsOnlyPagesThatAreStillTheFiles) {
  auto dir = base::TempDir::create("travik-pages-test");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/data";
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(base::writeFileAtomic(path, std::string(3 * page, 'f'), 0600).ok());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  void* map = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  char* bytes = static_cast<char*>(map);
  volatile char seen = bytes[0];
  (void)seen;
  std::memset(bytes + page, 'w', page);
  ASSERT_EQ(::mprotect(map, 3 * page, PROT_READ), 0);
  ASSERT_TRUE(mapped(bytes));
  ASSERT_TRUE(mapped(bytes + page));

  // Another path's mappings are left alone.
  EXPECT_EQ(releaseFilePages(path + "-other"), 0u);
  EXPECT_TRUE(mapped(bytes));

  // Page 2 may have come in with page 0 (fault-around), so at least page 0 was dropped.
  EXPECT_GE(releaseFilePages(path), page);
  EXPECT_FALSE(mapped(bytes));
  EXPECT_FALSE(mapped(bytes + 2 * page));
  EXPECT_TRUE(mapped(bytes + page));
  EXPECT_EQ(std::count(bytes + page, bytes + 2 * page, 'w'), static_cast<long>(page)) << "the copy kept";
  EXPECT_EQ(std::count(bytes, bytes + page, 'f'), static_cast<long>(page)) << "faulted back in from the file";
  ASSERT_EQ(::munmap(map, 3 * page), 0);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const std::string exe = executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "unit_process");
}

}  // namespace
}  // namespace travik::process
