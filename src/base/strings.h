// Small text helpers shared across the program. Pure functions; any thread (getenvString
// as long as nothing changes the environment meanwhile).
#pragma once

#include <string>
#include <string_view>

namespace travik::base {

// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimSpace(std::string_view s);

// Equal when ASCII letters are compared without case (other bytes must match exactly).
bool equalFoldASCII(std::string_view a, std::string_view b);

// The value of an environment variable, or "" when it is unset.
std::string getenvString(const std::string& name);

// `name` made safe as one file name inside a directory: "%" is written "%25", "/" is
// written "%2F" and a NUL byte "%00", so a name such as "../../.bashrc" stays one element of that directory.
// Every other byte is kept, so ordinary names keep their file names. Distinct names
// stay distinct.
std::string escapeFileName(std::string_view name);

}  // namespace travik::base
