// A throw-away certificate authority for TLS tests, made with OpenSSL's API in a temp
// dir: the CA certificate and leaf certificates (with keys) for chosen names.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "net_test_util.h"

namespace travik::nettest {

class TestCa {
 public:
  struct Leaf {
    std::string certFile;
    std::string keyFile;
  };

  TestCa() {
    key_ = EVP_EC_gen("P-256");
    cert_ = makeCert(key_, "travik test CA", nullptr, nullptr, "");
    caFile_ = dir_.path() + "/ca.pem";
    writeCert(cert_, caFile_);
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& caFile() const { return caFile_; }

  // `sans` in OpenSSL's notation: "DNS:localhost,IP:127.0.0.1".
  Leaf issue(const std::string& name, const std::string& sans) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = makeCert(key, name, cert_, key_, sans);
    Leaf leaf{dir_.path() + "/" + name + ".pem", dir_.path() + "/" + name + ".key"};
    writeCert(cert, leaf.certFile);
    FILE* f = std::fopen(leaf.keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
  }

 private:
  static void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                 const std::string& sans) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    addExt(cert, issuer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
      addExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      addExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      addExt(cert, issuer, NID_authority_key_identifier, "keyid:always");
      addExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
      addExt(cert, issuer, NID_key_usage, "critical,digitalSignature");
      addExt(cert, issuer, NID_ext_key_usage, "serverAuth");
      addExt(cert, issuer, NID_subject_alt_name, sans);
    }
    X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
  }

  static void writeCert(X509* cert, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }

  TempDir dir_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string caFile_;
  long serial_ = 1;
};

}  // namespace travik::nettest
