#include "base/log.h"

#include <cstdint>

#include "base/files.h"
#include "base/timefmt.h"

namespace travik::base {

void appendLogLine(std::string& out, const std::string& line) {
  // A busy run logs thousands of lines a second: the time text is made once a second.
  thread_local int64_t cachedSecond = -1;
  thread_local std::string cachedText;
  const Timestamp now = Timestamp::nowUTC();
  if (now.seconds != cachedSecond) {
    cachedText = formatLocalLogTime(now);
    cachedSecond = now.seconds;
  }
  out += cachedText;
  out += ' ';
  out += line;
  out += '\n';
}

// A failed write of stderr has nowhere to be reported.
void writeLogText(const std::string& text) { (void)writeAll(2, text, "/dev/stderr"); }

void logLine(const std::string& line) {
  std::string text;
  appendLogLine(text, line);
  writeLogText(text);
}

}  // namespace travik::base
