/*
 * Gives back memory held by this process's read-only mappings of one file. Matching address ranges
 * come from the maps file, then one pagemap entry per page decides which runs of pages are
 * dropped. executablePath supplies the program's own path for such a call.
 */
#include "process/pages.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace travik::process {

std::size_t releaseFilePages(const std::string& path) {
  base::UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap) return 0;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  struct Range {
    uintptr_t start, end;
  };
  std::vector<Range> readOnly;
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t start = 0, end = 0;
    char perms[8] = {};
    int pathAt = 0;
    // Only the two addresses and the permissions count towards 3; skipped fields and %n don't.
    // pathAt stays 0 if the line ends too early.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) !=
            3 ||
        pathAt <= 0) {
      continue;
    }
    std::string_view mapped(line + pathAt);
    while (!mapped.empty() && (mapped.back() == '\n' || mapped.back() == ' ')) mapped.remove_suffix(1);
    // The second permission character is the write flag, so "r-xp" qualifies and "rw-p" doesn't.
    if (perms[1] != 'w' && mapped == path) readOnly.push_back({start, end});
  }
  std::fclose(maps);

  // pagemap entry bits: 63 present, 61 file page (or shared anonymous).
  constexpr uint64_t kPresentFile = (uint64_t{1} << 63) | (uint64_t{1} << 61);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t dropped = 0;
  std::vector<uint64_t> entries;
  for (const Range& r : readOnly) {
    const std::size_t pages = (r.end - r.start) / page;
    entries.resize(pages);
    // One 8-byte entry per page: with 4096-byte pages, start 0x403000 is page 1027, at offset
    // 8216.
    const off_t at = static_cast<off_t>(r.start / page * sizeof(uint64_t));
    const ssize_t want = static_cast<ssize_t>(pages * sizeof(uint64_t));
    // After a short read, entries could still hold values from the previous range, so the range is
    // skipped.
    if (::pread(pagemap.get(), entries.data(), static_cast<std::size_t>(want), at) != want) continue;
    // Each run of mapped file pages goes in one madvise.
    for (std::size_t i = 0; i < pages;) {
      if ((entries[i] & kPresentFile) != kPresentFile) {
        ++i;
        continue;
      }
      // Pages file, file, copied, file give two calls, of two pages and one.
      std::size_t j = i;
      while (j < pages && (entries[j] & kPresentFile) == kPresentFile) ++j;
      if (::madvise(reinterpret_cast<void*>(r.start + i * page), (j - i) * page, MADV_DONTNEED) == 0) {
        dropped += (j - i) * page;
      }
      i = j;
    }
  }
  return dropped;
}

std::string executablePath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  // readlink cuts long paths silently, so a full buffer counts as unknown.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof exe)) return {};
  return std::string(exe, static_cast<std::size_t>(n));
}

}  // namespace travik::process
