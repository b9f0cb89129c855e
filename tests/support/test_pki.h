// A throw-away PKI for HTTPS tests, made with the openssl program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "travik_run.h"

namespace travik::testing {

// A throw-away CA and a server certificate for IP 127.0.0.1 only.
class TestPKI {
 public:
  // Makes two self-signed CAs, but only "ca" signs the server certificate. A client trusting
  // other-ca.pem must therefore reject the server, while one trusting ca.pem accepts it.
  TestPKI() {
    auto dir = base::TempDir::create("travik-pki");
    if (!dir.ok()) {
      ADD_FAILURE() << dir.error().text();
      // A constructor cannot return a failure, and all the steps below need dir_, so the process
      // ends here.
      std::abort();
    }
    dir_ = std::make_unique<base::TempDir>(std::move(*dir));
    const std::string d = dir_->path();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    for (const std::string& name : {std::string("ca"), std::string("other-ca")}) {
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".pem", "-days", "2", "-subj",
               "/CN=" + name});
    }
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
    // Comes last because it reads the request, the CA's certificate and key, and ext.cnf, all made
    // above.
    openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
  }
  std::string path(const std::string& name) const { return dir_->path() + "/" + name; }

 private:
  // ASSERT_EQ returns from the enclosing function, which must be void; the constructor still
  // continues with its next step.
  static void openssl(const std::vector<std::string>& args) {
    CommandResult r = runProgram("/usr/bin/openssl", args, Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::unique_ptr<base::TempDir> dir_;
};

}  // namespace travik::testing
