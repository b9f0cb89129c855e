// The identity cache: one entry in memory (guarded by identityMu_) and one file in the
// temporary directory shared by every process of the same user and sandbox.
//
// The temporary directory is shared with other users, so a file there is trusted only
// when it is a regular file owned by this user and writable by nobody else. An untrusted
// file is treated as absent: never read, never deleted, never replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "client/client.h"
#include "runtimepath/runtimepath.h"

namespace travik::client {
namespace {

bool trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when nothing is at `path` or what is there is a trusted cache file.
bool mayReplace(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return trusted(st);
}

}  // namespace

std::string Client::cacheFile(const std::string& sandboxID) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // The ID names one file of that directory whatever it holds ("/" and "%" escaped).
  return runtimepath::joinPath({dir, "travik-cli-" + base::escapeFileName(sandboxID) + ".identity.json"});
}

std::optional<Identity> Client::cachedIdentity() const {
  std::lock_guard<std::mutex> lock(identityMu_);
  return identityCache_;
}

uint64_t Client::identityGeneration() const {
  std::lock_guard<std::mutex> lock(identityMu_);
  return identityGeneration_;
}

void Client::storeIdentity(const Identity& identity, uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(identityMu_);
    if (generation != identityGeneration_) return;
    identityCache_ = identity;
  }
  persistIdentityToDisk(identity);
}

void Client::invalidateIdentityCache() {
  {
    std::lock_guard<std::mutex> lock(identityMu_);
    identityCache_.reset();
    ++identityGeneration_;
  }
  if (!cacheFile_.empty() && mayReplace(cacheFile_)) ::unlink(cacheFile_.c_str());
}

void Client::loadIdentityFromDisk() {
  if (cacheFile_.empty()) return;
  int fd = ::open(cacheFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  std::string data;
  bool ok = ::fstat(fd, &st) == 0 && trusted(st);
  if (ok) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return;
  auto identity = decodeIdentity(data);
  if (!identity.ok()) {
    ::unlink(cacheFile_.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(identityMu_);
  identityCache_ = std::move(*identity);
}

void Client::persistIdentityToDisk(const Identity& identity) const {
  if (cacheFile_.empty() || !mayReplace(cacheFile_)) return;
  base::json::Writer w;
  writeJSON(w, identity);
  if (!w.ok()) return;
  // Readers in other processes see the old file or the whole new one; errors are ignored.
  (void)base::writeFileAtomic(cacheFile_, w.take(), 0600, "travik-cli-", ".identity.json.tmp");
}

base::Result<Identity> Client::Me(const base::Context& ctx) {
  if (auto cached = cachedIdentity()) return *cached;
  const uint64_t generation = identityGeneration();
  TRAVIK_TRY_ASSIGN(auto request, newRequest("GET", "/sandbox-self/me", std::nullopt));
  Identity identity;
  Decoder decode = decodeInto(identity, decodeIdentity);
  TRAVIK_TRY(do_(ctx, std::move(request), &decode));
  storeIdentity(identity, generation);
  return identity;
}

base::Result<std::vector<PortInfo>> Client::Ports(const base::Context& ctx) {
  TRAVIK_TRY_ASSIGN(Identity identity, Me(ctx));
  if (!identity.Ports) return std::vector<PortInfo>{};
  return std::move(*identity.Ports);
}

}  // namespace travik::client
