// Test-side control of the stand-in platform process.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace travik::testing {

inline constexpr const char* kStandinToken = "travik_sbx_test-token-0123456789";
inline constexpr const char* kStandinSandboxID = "sbx_test";

class StandinPlatform {
 public:
  // Starts the stand-in on 127.0.0.1:0 and waits until it prints its URL. Extra
  // arguments (e.g. --tls-cert) are passed through. Fails the test on error.
  explicit StandinPlatform(std::vector<std::string> extraArgs = {});
  ~StandinPlatform();

  const std::string& url() const { return url_; }
  void script(const std::string& json);  // POST /_standin/script
  void state(const std::string& json);   // POST /_standin/state
  void reset();
  // The received requests (control requests excluded), oldest first.
  boost::json::array log();
  // The events of every checkpoint run `runID` sent, in order.
  std::vector<boost::json::object> checkpointEvents(const std::string& runID);
  // The body of the last completion run `runID` sent; empty when none came.
  boost::json::object lastCompletion(const std::string& runID);

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  std::unique_ptr<base::Child> child_;
  std::string url_;
};

}  // namespace travik::testing
