/*
 * Defines, parses and prints the flags of a command. Each define call builds a Value subclass on
 * the heap, returns a reference to its value member and hands the object to flags_, so a later
 * parse changes what the caller's reference shows. parse copies the arguments into args_, and
 * parseOne eats them from the front until the flags end or something fails; args() returns the
 * rest. Each flag's text goes through its Value's set, and a rejection reaches the sink through
 * fail, together with the usage. Flags must be defined before parse, and their values read after
 * it.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/error.h"
#include "base/quote.h"

namespace travik::base {

// A flag's value: parses its text and describes itself for the usage.
class FlagSet::Value {
 public:
  virtual ~Value() = default;
  // Stores the value read from text. A failed parse may still change the value (to the
  // zero value or a saturated number); the command is about to stop anyway.
  virtual Status set(std::string_view text) = 0;
  // A bool flag takes no separate argument.
  virtual bool isBool() const { return false; }
  // The argument's name in the usage when the usage text names none; empty for none.
  virtual std::string_view typeName() const = 0;
  // The default as the usage shows it, or nothing when it is the zero value.
  virtual std::optional<std::string> defaultText() const = 0;
};

namespace {

// Why a value was rejected; valueError() words it as the usage error shows it.
enum class ParseFailure { none, syntax, range };

Status valueError(ParseFailure error) {
  if (error == ParseFailure::none) return okStatus();
  return Error(error == ParseFailure::range ? "value out of range" : "parse error");
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower-case letters alone. Other
// characters may change too, so the result is only good for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in s (sign and prefix included) each sit between two digits, or
// between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char last = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which allows "0x_1f". "0x1__f" fails at the second underscore
    // and "0x1_" at the final test.
    i = 2;
    last = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      last = '0';
      continue;
    }
    if (s[i] == '_') {
      if (last != '0') return false;
      last = '_';
      continue;
    }
    if (last == '_') return false;
    last = '!';
  }
  return last != '_';
}

// Sets *out to the magnitude read, to 0 after a syntax error and to UINT64_MAX on overflow.
ParseFailure parseUnsigned(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return ParseFailure::syntax;
  // Kept for underscoresOk, which needs the prefix that is cut off below.
  const std::string_view whole = s;
  unsigned base = 10;
  bool prefixed = false;
  // A letter prefix needs a third character, so "0x" falls to the octal case and fails on the 'x'.
  // A lone "0" also goes there, leaves nothing to read and yields 0.
  if (s[0] == '0') {
    prefixed = true;
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits. For base 10 that is 1844674407370955162; one
  // less multiplies to 18446744073709551610, and adding a digit above 5 then wraps, which the next
  // < n test catches.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned digit;
    // Underscores need a leading 0: "0_17" is octal and gives 15, while "1_000" is a syntax error.
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters become 10 to 35, and the base check rejects those too large, such as 'g' (16) in
      // hexadecimal.
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return ParseFailure::syntax;
    }
    if (digit >= base) return ParseFailure::syntax;
    // Overflow is reported as soon as it happens, even when a bad digit follows.
    if (n >= cutoff) {
      *out = UINT64_MAX;
      return ParseFailure::range;
    }
    n *= base;
    const uint64_t next = n + digit;
    if (next < n) {
      *out = UINT64_MAX;
      return ParseFailure::range;
    }
    n = next;
  }
  // Checked last, so an overflow is reported ahead of a misplaced underscore.
  if (underscores && !underscoresOk(whole)) return ParseFailure::syntax;
  *out = n;
  return ParseFailure::none;
}

// Like parseUnsigned, with an optional sign; saturates at INT64_MIN / INT64_MAX.
ParseFailure parseInt(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return ParseFailure::syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // A range failure is not returned here: magnitude is then UINT64_MAX, which trips one of the
  // limits below and saturates according to the sign.
  if (parseUnsigned(s, &magnitude) == ParseFailure::syntax) return ParseFailure::syntax;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!negative && magnitude >= kCutoff) {
    *out = INT64_MAX;
    return ParseFailure::range;
  }
  // With a minus sign 2^63 itself is allowed, because 0 - 2^63 wraps to the bit pattern of
  // INT64_MIN. Positive input stops at 2^63 - 1.
  if (negative && magnitude > kCutoff) {
    *out = INT64_MIN;
    return ParseFailure::range;
  }
  *out = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  return ParseFailure::none;
}

class BoolValue final : public FlagSet::Value {
 public:
  explicit BoolValue(bool initial) : value(initial), initial_(initial) {}
  Status set(std::string_view text) override {
    const std::optional<bool> parsed = parseBool(text);
    value = parsed.value_or(false);
    return valueError(parsed ? ParseFailure::none : ParseFailure::syntax);
  }
  bool isBool() const override { return true; }
  std::string_view typeName() const override { return ""; }
  std::optional<std::string> defaultText() const override {
    if (!initial_) return std::nullopt;
    return "true";
  }

  bool value;

 private:
  // Stays as defined while value follows the arguments, so the usage shows the same default before
  // and after parsing.
  bool initial_;
};

class StringValue final : public FlagSet::Value {
 public:
  explicit StringValue(std::string initial) : value(initial), initial_(std::move(initial)) {}
  Status set(std::string_view text) override {
    value = text;
    return okStatus();
  }
  std::string_view typeName() const override { return "string"; }
  std::optional<std::string> defaultText() const override {
    if (initial_.empty()) return std::nullopt;
    return quote(initial_);
  }

  std::string value;

 private:
  std::string initial_;
};

class IntValue final : public FlagSet::Value {
 public:
  explicit IntValue(int64_t initial) : value(initial), initial_(initial) {}
  Status set(std::string_view text) override { return valueError(parseInt(text, &value)); }
  std::string_view typeName() const override { return "int"; }
  std::optional<std::string> defaultText() const override {
    if (initial_ == 0) return std::nullopt;
    return std::to_string(initial_);
  }

  int64_t value;

 private:
  int64_t initial_;
};

// Continues after partial writes, and gives up silently on an error other than EINTR.
void writeToStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes to standard error directly, whatever sink the set has. Because it never returns, define
// can run its checks one after another without leaving early.
[[noreturn]] void definitionError(const std::string& message) {
  writeToStderr(message + "\n");
  std::abort();
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), sink_(writeToStderr) {}
// Defaulted here and not in the header because destroying the map's unique_ptrs needs the full
// definition of Value, which is incomplete there.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

bool& FlagSet::boolFlag(const std::string& name, bool defaultValue, const std::string& usage) {
  auto value = std::make_unique<BoolValue>(defaultValue);
  // Taken before the pointer is moved away. The object stays at its heap address, so the reference
  // outlives both the move into the map and moves of the set.
  bool& storage = value->value;
  define(name, usage, std::move(value));
  return storage;
}

std::string& FlagSet::stringFlag(const std::string& name, std::string defaultValue,
                                 const std::string& usage) {
  auto value = std::make_unique<StringValue>(std::move(defaultValue));
  std::string& storage = value->value;
  define(name, usage, std::move(value));
  return storage;
}

int64_t& FlagSet::intFlag(const std::string& name, int64_t defaultValue, const std::string& usage) {
  auto value = std::make_unique<IntValue>(defaultValue);
  int64_t& storage = value->value;
  define(name, usage, std::move(value));
  return storage;
}

void FlagSet::define(const std::string& name, const std::string& usage, std::unique_ptr<Value> value) {
  if (!name.empty() && name[0] == '-') definitionError("flag " + quote(name) + " begins with -");
  if (name.find('=') != std::string::npos) definitionError("flag " + quote(name) + " contains =");
  if (flags_.count(name) != 0) {
    definitionError(name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name);
  }
  flags_.emplace(name, Flag{usage, std::move(value)});
}

void FlagSet::setOutput(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

void FlagSet::write(const std::string& text) const {
  // An empty sink silences the messages.
  if (sink_) sink_(text);
}

void FlagSet::fail(const std::string& message) { write(message + "\n" + usage()); }

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  // Only the arguments start afresh; values set by an earlier parse remain.
  args_ = args;
  Outcome outcome = Outcome::ok;
  while (parseOne(&outcome)) {
  }
  return outcome;
}

// Handles one flag, with its separate argument if it takes one, and returns true to be called
// again. On false, outcome tells why: it is untouched when the flags simply ended, and set to help
// or error otherwise.
bool FlagSet::parseOne(Outcome* outcome) {
  if (args_.empty()) return false;
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Catches "---x", "-=x" and "--=x". The argument is still at the front of args_ here, unlike
  // after the later errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fail("bad flag syntax: " + arg);
    *outcome = Outcome::error;
    return false;
  }
  args_.erase(args_.begin());

  // The first character is never the separator: "-=x" was rejected above.
  std::optional<std::string> inlineValue;
  if (const size_t equals = name.find('=', 1); equals != std::string::npos) {
    inlineValue = name.substr(equals + 1);
    name.resize(equals);
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "help" || name == "h") {
      write(usage());
      *outcome = Outcome::help;
      return false;
    }
    fail("flag provided but not defined: -" + name);
    *outcome = Outcome::error;
    return false;
  }
  Value& value = *found->second.value;

  if (value.isBool()) {
    const Status status = value.set(inlineValue.value_or("true"));
    if (!status.ok()) {
      // inlineValue is set whenever this runs, since the "true" used in its absence always parses.
      fail("invalid boolean value " + quote(*inlineValue) + " for -" + name + ": " + status.error().text());
      *outcome = Outcome::error;
      return false;
    }
    return true;
  }

  if (!inlineValue && !args_.empty()) {
    inlineValue = args_.front();
    args_.erase(args_.begin());
  }
  if (!inlineValue) {
    fail("flag needs an argument: -" + name);
    *outcome = Outcome::error;
    return false;
  }
  const Status status = value.set(*inlineValue);
  if (!status.ok()) {
    fail("invalid value " + quote(*inlineValue) + " for flag -" + name + ": " + status.error().text());
    *outcome = Outcome::error;
    return false;
  }
  return true;
}

std::string FlagSet::usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;

    // The first back-quoted word, if any, names the argument and loses its quotes.
    std::string usage = flag.usage;
    std::string argumentName(flag.value->typeName());
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      // "write to `file`" yields the argument name "file" and the text "write to file". An
      // unpaired quote leaves both as they were.
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        argumentName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + argumentName + usage.substr(close + 1);
      }
    }
    // Without a name, as for a plain bool flag, an entry like "  -v" stays at 4 characters, the
    // limit tested below.
    if (!argumentName.empty()) entry += " " + argumentName;

    // A one-letter flag without an argument name keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    if (const std::optional<std::string> shown = flag.value->defaultText()) {
      entry += " (default " + *shown + ")";
    }
    out += entry + "\n";
  }
  return out;
}

void parseOrExit(FlagSet& set, const std::vector<std::string>& args) {
  switch (set.parse(args)) {
    case FlagSet::Outcome::ok:
      return;
    case FlagSet::Outcome::help:
      // std::exit does not unwind the stack, so destructors of the callers' local objects don't
      // run on this path or the next.
      std::exit(0);
    case FlagSet::Outcome::error:
      std::exit(2);
  }
}

}  // namespace travik::base
