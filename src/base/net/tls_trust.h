// Where the HTTPS client finds the certificates it trusts.
//
// A static binary cannot rely on OpenSSL's compiled-in paths, which exist only on
// Debian-like hosts. SSL_CERT_FILE and SSL_CERT_DIR (colon-separated) win when set;
// otherwise the first readable bundle of the usual Debian, RHEL, SUSE and Alpine places
// is used, and only when there is none the hashed directories. There is deliberately no
// switch that turns verification off: naming a CA file is the only way to trust a CA
// that the system does not.
// Pure function; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace travik::base::net {

struct TrustSources {
  std::string file;               // a PEM bundle, or empty
  std::vector<std::string> dirs;  // hashed certificate directories
};

// `getenv` returns a variable's value (nullopt when unset); `readable` says whether a
// file can be opened for reading.
TrustSources selectTrustSources(const std::function<std::optional<std::string>(const char*)>& getenv,
                                const std::function<bool(const std::string&)>& readable);

// The same, with the real environment and file system.
TrustSources systemTrustSources();

}  // namespace travik::base::net
