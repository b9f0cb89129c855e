// BodyReader: the body of an HTTP response, read as it arrives.
//
// Returned by Client::open() once the status line and headers are in. read() blocks the
// calling thread until body bytes arrive, the body ends, or the exchange fails (the
// connection is lost, the request's Context is cancelled or its deadline passes, or
// close() was called). Chunked transfer encoding is decoded; data is handed over as soon
// as it arrives, which server-sent events depend on.
//
// Threads: one thread reads (read, status, headers); close() may be called from any
// thread, but not concurrently with the reader's destruction.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/net/headers.h"

namespace travik::base::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;

  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;

  // At most `max` (> 0) body bytes, or an empty view at the end of the body. The view is
  // valid until the next call. After an error every later call fails again.
  virtual Result<std::string_view> read(std::size_t max = 64 * 1024) = 0;

  // Aborts a blocked read() (which then fails) and makes later reads fail. Idempotent.
  virtual void close() = 0;
};

}  // namespace travik::base::http
