/*
 * Builds OpenSSL contexts for both ends of a connection and turns a failed client handshake into
 * readable text. A client takes a context from clientTlsContext, calls prepareClientTls on the
 * connection's SSL object before the handshake, and gives the same VerifyInfo to
 * handshakeErrorText if that fails. In between, verifyCallback fills the VerifyInfo, which it
 * reaches through an ex-data slot of the SSL object. Server contexts are built anew on each call
 * and use none of this state.
 */
#include "base/net/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <map>
#include <mutex>

#include "base/net/tls_trust.h"

namespace travik::base::net {
namespace {

namespace asio = boost::asio;

// The slot is allocated once, on first use, and C++ makes that initialisation thread-safe.
// prepareClientTls and verifyCallback must use the same index, or the callback would not find its
// VerifyInfo.
int verifyInfoIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string opensslErrorText() {
  // Takes the oldest entry of this thread's error queue and drops the rest, so that a later
  // failure does not report a leftover.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::vector<std::string> subjectAltNames(X509* cert) {
  std::vector<std::string> names;
  // The decoded list belongs to this function, hence GENERAL_NAMES_free at the end. A certificate
  // without the extension gives null and so an empty result.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const unsigned char* data = ASN1_STRING_get0_data(name->d.dNSName);
      names.emplace_back(reinterpret_cast<const char*>(data),
                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const unsigned char* data = ASN1_STRING_get0_data(name->d.iPAddress);
      int len = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      if ((len == 4 && inet_ntop(AF_INET, data, text, sizeof text) != nullptr) ||
          (len == 16 && inet_ntop(AF_INET6, data, text, sizeof text) != nullptr)) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// Returning 0 stops the verification and fails the handshake. The first failure is the one
// recorded, and the leaf's names are copied here because the error text is built later, without
// the certificate at hand.
int verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* info = ssl == nullptr ? nullptr : static_cast<VerifyInfo*>(SSL_get_ex_data(ssl, verifyInfoIndex()));
  if (info != nullptr && !info->failed) {
    info->failed = true;
    info->error = X509_STORE_CTX_get_error(store);
    if (info->error == X509_V_ERR_HOSTNAME_MISMATCH || info->error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      if (X509* leaf = X509_STORE_CTX_get0_cert(store)) info->names = subjectAltNames(leaf);
    }
  }
  return 0;
}

Result<std::shared_ptr<asio::ssl::context>> makeClientContext(const TrustSources& trust) {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return errorf("tls: cannot create a client context: %s", e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, verifyCallback);
  if (!trust.file.empty() && SSL_CTX_load_verify_file(native, trust.file.c_str()) != 1) {
    return errorf("tls: loading CA certificates from %s: %s", trust.file.c_str(), opensslErrorText().c_str());
  }
  for (const std::string& dir : trust.dirs) {
    if (SSL_CTX_load_verify_dir(native, dir.c_str()) != 1) {
      return errorf("tls: using CA directory %s: %s", dir.c_str(), opensslErrorText().c_str());
    }
  }
  return ctx;
}

}  // namespace

// The lock is held while a context is built, so threads that arrive together wait for one load
// instead of each doing their own. A failed build returns before the emplace and is not cached:
// the next call tries again.
Result<std::shared_ptr<asio::ssl::context>> clientTlsContext() {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> cache;  // guarded by mu

  TrustSources trust = systemTrustSources();
  std::string key = trust.file;
  // The NUL keeps the parts apart, since a path cannot contain one: file "a" with directory "b"
  // gets another key than file "ab" alone.
  for (const std::string& d : trust.dirs) key += '\0' + d;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  TRAVIK_TRY_ASSIGN(auto ctx, makeClientContext(trust));
  cache.emplace(key, ctx);
  return ctx;
}

Status prepareClientTls(SSL* ssl, const std::string& host, bool ipLiteral, VerifyInfo* info) {
  if (SSL_set_ex_data(ssl, verifyInfoIndex(), info) != 1) return Error("tls: " + opensslErrorText());
  if (ipLiteral) {
    // Makes verification match the certificate's IP address entries. No SNI is sent on this
    // branch, because SNI carries DNS names and not addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error("tls: invalid IP address " + host);
    }
    return okStatus();
  }
  // The two calls do different jobs: SNI lets the server choose a certificate, and SSL_set1_host
  // makes verification compare the name. Without the second, a valid chain issued for another host
  // would pass.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error("tls: cannot set host name " + host + ": " + opensslErrorText());
  }
  return okStatus();
}

std::string handshakeErrorText(const VerifyInfo& info, const std::string& host,
                               const boost::system::error_code& ec) {
  // The recorded failure goes first because it is more exact than `ec`, which reports just that
  // the handshake failed.
  if (info.failed) {
    std::string why;
    switch (info.error) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        why = "x509: certificate signed by unknown authority";
        break;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        if (info.names.empty()) {
          why = "x509: certificate is not valid for any names, but wanted to match " + host;
        } else {
          why = "x509: certificate is valid for ";
          // Names "a.test" and "b.test" with host "c.test" give "valid for a.test, b.test, not
          // c.test".
          for (std::size_t i = 0; i < info.names.size(); ++i) why += (i ? ", " : "") + info.names[i];
          why += ", not " + host;
        }
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        why = "x509: certificate has expired or is not yet valid";
        break;
      default:
        why = std::string("x509: ") + X509_verify_cert_error_string(info.error);
    }
    return "tls: failed to verify certificate: " + why;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return "tls: handshake failed: " + ec.message();
}

Result<std::unique_ptr<asio::ssl::context>> serverTlsContext(const std::string& certFile,
                                                             const std::string& keyFile) {
  std::unique_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return errorf("tls: cannot create a server context: %s", e.what());
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return errorf("tls: loading certificate %s: %s", certFile.c_str(), ec.message().c_str());
  // The certificate is loaded first, so OpenSSL can refuse a key of the same type that does not
  // belong to it.
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return errorf("tls: loading private key %s: %s", keyFile.c_str(), ec.message().c_str());
  return ctx;
}

}  // namespace travik::base::net
