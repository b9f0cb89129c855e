#include "base/net/line_reader.h"

#include <cstring>

namespace travik::base::http {

LineReader::LineReader(BodyReader& body, std::size_t maxLineBytes)
    : body_(body), maxLineBytes_(maxLineBytes) {}

// pending_[start_, size) holds bytes not yet returned; lines are cut from the front by
// moving start_, and the consumed prefix is dropped only when more bytes are appended,
// so a chunk holding many short lines costs one pass, not one copy per line.
Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    const char* base = pending_.data();
    const std::size_t from = start_ + scanned_;
    const void* nl = std::memchr(base + from, '\n', pending_.size() - from);
    if (nl != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      const std::size_t len = (end > start_ && pending_[end - 1] == '\r') ? end - 1 - start_ : end - start_;
      const bool skipped = skipping_;
      skipping_ = false;
      std::optional<std::string> line;
      if (!skipped && len <= maxLineBytes_) line.emplace(pending_, start_, len);
      start_ = end + 1;
      scanned_ = 0;
      if (skipped) continue;  // the tail of a line already reported as too long
      if (!line) return errorf("line longer than the limit of %zu bytes", maxLineBytes_);
      return line;
    }
    scanned_ = pending_.size() - start_;
    // The "+ 1" leaves room for a '\r' that may turn out to belong to the terminator.
    if (!skipping_ && scanned_ > maxLineBytes_ + 1) {
      skipping_ = true;
      dropPending();
      return errorf("line longer than the limit of %zu bytes", maxLineBytes_);
    }
    if (skipping_) dropPending();
    if (eof_) {
      if (start_ == pending_.size()) return std::optional<std::string>();
      std::string last = pending_.substr(start_);
      dropPending();
      if (last.back() == '\r') last.pop_back();
      if (last.size() > maxLineBytes_)
        return errorf("line longer than the limit of %zu bytes", maxLineBytes_);
      return std::optional<std::string>(std::move(last));
    }
    TRAVIK_TRY_ASSIGN(std::string_view chunk, body_.read());
    if (chunk.empty()) {
      eof_ = true;
    } else {
      if (start_ > 0) {
        pending_.erase(0, start_);
        start_ = 0;
      }
      pending_.append(chunk);
    }
  }
}

bool LineReader::lineBuffered() const {
  const std::size_t from = start_ + scanned_;
  const void* nl = std::memchr(pending_.data() + from, '\n', pending_.size() - from);
  // Remember how far the bytes are known to hold no line end, so that next() does not
  // scan them again.
  scanned_ = nl == nullptr
                 ? pending_.size() - start_
                 : static_cast<std::size_t>(static_cast<const char*>(nl) - pending_.data()) - start_;
  return nl != nullptr;
}

void LineReader::dropPending() {
  pending_.clear();
  start_ = 0;
  scanned_ = 0;
}

}  // namespace travik::base::http
