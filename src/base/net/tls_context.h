// TLS contexts: the HTTPS client's shared one and a server's.
//
// The client context loads the trusted certificates (see tls_trust.h) lazily, on the
// first HTTPS connection, because loading a system bundle costs tens of milliseconds.
// Contexts are cached per value of (SSL_CERT_FILE, SSL_CERT_DIR): a process that never
// changes them has exactly one, and a test that does gets the trust it set. Every client
// connection verifies the peer's chain and its name (host name or IP address), and
// sends SNI for names.
//
// Internal to src/base/net. Threads: any; the cache is guarded by a mutex.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace travik::base::net {

// What certificate verification found wrong, filled in during a client handshake.
struct VerifyInfo {
  bool failed = false;
  int error = 0;                   // X509_V_ERR_*
  std::vector<std::string> names;  // the leaf's subject alternative names, for a name mismatch
};

Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext();

// Sets up `ssl` to verify `host` and send SNI; `info` records a verification failure and
// must outlive the connection.
Status prepareClientTls(SSL* ssl, const std::string& host, bool ipLiteral, VerifyInfo* info);

// The text for a failed client handshake, e.g.
// "tls: failed to verify certificate: x509: certificate signed by unknown authority".
std::string handshakeErrorText(const VerifyInfo& info, const std::string& host,
                               const boost::system::error_code& ec);

// A server context with this certificate chain and private key (PEM files).
Result<std::unique_ptr<boost::asio::ssl::context>> serverTlsContext(const std::string& certFile,
                                                                    const std::string& keyFile);

}  // namespace travik::base::net
