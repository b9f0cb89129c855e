// Small text helpers shared across the program. Pure functions; any thread (getenvString
// as long as nothing changes the environment meanwhile).
#pragma once

#include <string>
#include <string_view>

namespace travik::base {

// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimSpace(std::string_view s);

// The value of an environment variable, or "" when it is unset.
std::string getenvString(const std::string& name);

}  // namespace travik::base
