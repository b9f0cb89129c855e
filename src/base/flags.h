// Command-line flags of one command: definition, parsing and the usage text.
//
// A FlagSet owns typed flag values; each define call returns a reference to the value that
// parse() fills in, valid for the life of the set (moving the set keeps it valid). Syntax:
//   -name  --name            a bool flag set to true (never takes the next argument)
//   -name=value  --name=value
//   -name value  --name value  non-bool flags only; the next argument is taken whatever it is
// Parsing stops before the first argument that is "-" or does not start with '-', and just
// after "--"; args() then holds what is left. "-h", "-help" and their "--" forms print the
// usage unless flags of those names are defined. Given twice, the last value wins.
//
// Bool values: 1 t T TRUE true True 0 f F FALSE false False. Int values: decimal, or with a
// 0x/0o/0b/0 prefix, optionally signed; '_' may separate digits after a prefix.
//
// Messages go to the output sink, one call per message: an error line followed by the usage,
// or the usage alone for help. usage() lists the flags by name; a word in `back quotes` in a
// flag's usage names its argument in that list.
//
// Defining a name twice, or a name that starts with '-' or contains '=', is a programming
// error: the process aborts with a message, before any argument is read.
//
// A FlagSet is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace travik::base {

class FlagSet {
 public:
  enum class Outcome { ok, help, error };

  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  bool& boolFlag(const std::string& name, bool defaultValue, const std::string& usage);
  std::string& stringFlag(const std::string& name, std::string defaultValue, const std::string& usage);
  int64_t& intFlag(const std::string& name, int64_t defaultValue, const std::string& usage);

  // Reads flags from the front of args (the command's arguments, without its name).
  Outcome parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return args_; }

  // Replaces the default sink, which writes to standard error (fd 2).
  void setOutput(std::function<void(std::string_view)> sink);

  // "Usage of <name>:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag, sorted by name: "  -name type\n    \tusage (default value)\n".
  std::string defaults() const;

  const std::string& name() const { return name_; }

  // One flag's typed storage; defined in flags.cpp.
  class Value;

 private:
  struct Flag {
    std::string usage;
    std::unique_ptr<Value> value;
  };

  void define(const std::string& name, const std::string& usage, std::unique_ptr<Value> value);
  // Parses the argument at the front of remaining_; false when the flags end or on failure.
  bool parseOne(Outcome* outcome);
  void fail(const std::string& message);
  void write(const std::string& text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> sink_;
};

// Parses for a command: returns on success, exits with status 0 after help and 2 after an
// error (the set has already printed the message).
void parseOrExit(FlagSet& set, const std::vector<std::string>& args);

}  // namespace travik::base
