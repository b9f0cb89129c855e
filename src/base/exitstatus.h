// Describing how a child ended, in the words the program prints for it.
//
// describeWaitStatus takes a status from waitpid and returns "exit status 3",
// "signal: terminated", "signal: killed", "signal: segmentation fault (core dumped)"
// and so on, the way Go prints a process state. Pure; any thread.
#pragma once

#include <string>

namespace travik::base {

std::string describeWaitStatus(int status);

// "terminated" for SIGTERM; "signal N" for a signal without a name.
std::string signalName(int sig);

}  // namespace travik::base
