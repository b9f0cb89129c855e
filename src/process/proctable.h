// The process table as /proc shows it, and signals that reach only the process meant.
//
// A pid names a process only until that process has been reaped; after that the number
// may be handed to an unrelated process. So a process is identified by its pid and its
// start time (clock ticks after boot, from /proc/<pid>/stat), and signalIfSame checks
// both through a pidfd before it signals.
//
// Threads: free functions of the system's state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace travik::process {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = 0;  // 'Z' (zombie) and 'X' (dead) have ended
  std::uint64_t startTime = 0;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// One process, or nullopt when it does not exist (or /proc cannot say).
std::optional<ProcEntry> readProc(pid_t pid);
// Every process /proc lists now, in no particular order.
std::vector<ProcEntry> readProcTable();

// Sends `sig` to `pid` if that is still the process that started at `startTime`, and
// has not ended. False when it is gone or another process has the number now.
bool signalIfSame(pid_t pid, std::uint64_t startTime, int sig);

}  // namespace travik::process
