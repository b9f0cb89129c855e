// The process-wide logger of the long-running commands that log (the run proxy): each
// line goes to standard error as "YYYY/MM/DD HH:MM:SS <line>\n", the time local.
//
// Threads: any thread; one write per call (or per appended batch), so lines of several
// threads never mix.
#pragma once

#include <string>

namespace travik::base {

// Writes one line.
void logLine(const std::string& line);
// Appends one line, with its time, to `out` (for callers that write several at once).
void appendLogLine(std::string& out, const std::string& line);
// Writes text already made of appended lines.
void writeLogText(const std::string& text);

}  // namespace travik::base
