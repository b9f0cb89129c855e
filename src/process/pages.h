// Letting go of mapped file pages a long-running process no longer needs.
#pragma once

#include <cstddef>
#include <string>

namespace travik::process {

// Drops from this process's address space the pages of its read-only mappings of `path`
// that are still the file's: pages that were copied (relocated before the mapping was
// made read-only) are kept, per /proc/self/pagemap. Nothing can write to a read-only
// mapping meanwhile, so a dropped page faults back in from the page cache with the same
// contents. Returns the bytes dropped; 0 when /proc cannot be read.
std::size_t releaseFilePages(const std::string& path);

// The path of this process's executable, as /proc/self/maps names it; empty if unknown.
std::string executablePath();

}  // namespace travik::process
