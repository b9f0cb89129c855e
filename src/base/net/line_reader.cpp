#include "base/net/line_reader.h"

#include <cstring>

namespace travik::base::http {

LineReader::LineReader(BodyReader& body, std::size_t maxLineBytes)
    : body_(body), maxLineBytes_(maxLineBytes) {}

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    const char* base = pending_.data();
    const void* nl = std::memchr(base + scanned_, '\n', pending_.size() - scanned_);
    if (nl != nullptr) {
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      std::size_t len = (end > 0 && pending_[end - 1] == '\r') ? end - 1 : end;
      bool skipped = skipping_;
      skipping_ = false;
      std::optional<std::string> line;
      if (!skipped && len <= maxLineBytes_) line.emplace(pending_, 0, len);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      if (skipped) continue;  // the tail of a line already reported as too long
      if (!line) return errorf("line longer than the limit of %zu bytes", maxLineBytes_);
      return line;
    }
    scanned_ = pending_.size();
    // The "+ 1" leaves room for a '\r' that may turn out to belong to the terminator.
    if (!skipping_ && pending_.size() > maxLineBytes_ + 1) {
      skipping_ = true;
      pending_.clear();
      scanned_ = 0;
      return errorf("line longer than the limit of %zu bytes", maxLineBytes_);
    }
    if (skipping_) {
      pending_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (pending_.empty()) return std::optional<std::string>();
      std::string last = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (last.back() == '\r') last.pop_back();
      if (last.size() > maxLineBytes_) return errorf("line longer than the limit of %zu bytes", maxLineBytes_);
      return std::optional<std::string>(std::move(last));
    }
    TRAVIK_TRY_ASSIGN(std::string_view chunk, body_.read());
    if (chunk.empty()) {
      eof_ = true;
    } else {
      pending_.append(chunk);
    }
  }
}

}  // namespace travik::base::http
