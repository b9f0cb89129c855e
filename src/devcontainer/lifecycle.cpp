// Lifecycle commands and forwardPorts elements: from raw JSON texts to tasks and ports.
#include <cstdint>

#include "base/json.h"
#include "base/quote.h"
#include "devcontainer/parse.h"
#include "devcontainer/token_reader.h"

namespace travik::devcontainer {
namespace {

base::Error typeMismatch(const boost::json::value& v, std::string_view type) {
  return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(v)) +
                     " into value of type " + std::string(type));
}

// A JSON null yields an empty string instead of a type error. Callers pick this decoder by the
// opening quote, so what fails here for them is a malformed string.
base::Result<std::string> decodeString(std::string_view raw) {
  TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseStrict(raw));
  if (v.is_null()) return std::string();
  if (!v.is_string()) return typeMismatch(v, "string");
  return std::string(v.get_string());
}

// A null element reads as "", as a lenient decoder reads null into a string.
base::Result<std::vector<std::string>> decodeStrings(std::string_view raw) {
  TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseStrict(raw));
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return typeMismatch(v, "array of strings");
  out.reserve(v.get_array().size());
  for (const boost::json::value& element : v.get_array()) {
    if (element.is_string()) {
      out.emplace_back(element.get_string());
    } else if (element.is_null()) {
      out.emplace_back();
    } else {
      return typeMismatch(element, "string");
    }
  }
  return out;
}

// The command stays one argument, so sh does the splitting, expansion and operators: npm ci && npm
// test becomes {"sh", "-c", "npm ci && npm test"}.
std::vector<std::string> shell(std::string command) { return {"sh", "-c", std::move(command)}; }

// A decimal integer with an optional sign, within int64.
base::Result<int64_t> parseDecimal(std::string_view s) {
  // Quoted before the sign is stripped, so errors show the text as it was given.
  const std::string quoted = base::quote(s);
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  // At most one sign is removed; in "+-5" the second one reaches the digit loop and is refused as
  // invalid syntax.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return base::Error("parsing " + quoted + ": invalid syntax");
  // The negative range is one larger, since the magnitude of INT64_MIN is INT64_MAX + 1.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return base::Error("parsing " + quoted + ": invalid syntax");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit > limit without computing a product that could wrap. With the
    // positive limit 9223372036854775807 and value 922337203685477580, digit 7 gives a bound of
    // 922337203685477580 and passes; digit 8 gives 922337203685477579 and overflows.
    if (value > (limit - digit) / 10) overflow = true;
    // After an overflow the value is frozen but the scan goes on, so a later non-digit is still
    // reported as invalid syntax and not as out of range.
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return base::Error("parsing " + quoted + ": value out of range");
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN without
  // a signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Takes the full int64 so that the range is tested before narrowing; 4294967297 cut to 32 bits
// first would pass as port 1.
base::Result<int> checkPort(int64_t port) {
  if (port < 1 || port > 65535) return base::errorf("port %lld out of range", static_cast<long long>(port));
  return static_cast<int>(port);
}

}  // namespace

// The first byte alone selects the form, which works because raw values carry no leading white
// space; the decoder for that form then checks the rest. Tasks leave here with WaitForPostCreate
// false, and applyPostStartCustomizations sets it later for post-start tasks.
base::Result<std::vector<Task>> parseLifecycle(std::optional<std::string_view> raw, std::string_view kind) {
  if (!raw || *raw == "null") return std::vector<Task>{};
  const std::string name = std::string(kind) + "-default";
  // An empty text has no front(), so it is mapped to a byte that lands in the default case.
  switch (raw->empty() ? '\0' : raw->front()) {
    case '"': {
      auto command = decodeString(*raw);
      if (!command.ok()) return base::Error::wrap("expected string", command.error());
      return std::vector<Task>{Task{name, shell(std::move(*command))}};
    }
    case '[': {
      auto args = decodeStrings(*raw);
      if (!args.ok()) return base::Error::wrap("expected string array", args.error());
      // An empty vector means no task in this form, whereas parseSingle keeps a named member with
      // an empty vector as a task without arguments.
      if (args->empty()) return std::vector<Task>{};
      return std::vector<Task>{Task{name, std::move(*args)}};
    }
    case '{':
      return parseOrderedObject(*raw);
    default:
      return base::Error("unexpected lifecycle command format (must be string, array, or object)");
  }
}

// Reads the members one by one with TokenReader, so order and duplicate names survive. The first
// bad member ends the parse, and the tasks gathered so far are dropped.
base::Result<std::vector<Task>> parseOrderedObject(std::string_view raw) {
  TokenReader reader(raw);
  auto open = reader.next();
  if (!open.ok()) return base::Error::wrap("expected object", open.error());
  if (!open->isDelim('{')) return base::Error("expected object, got " + open->text);
  std::vector<Task> tasks;
  // more() is also true at a comma, which the next() below consumes before the key. In {"a":"x",}
  // the comma therefore starts another round, and next() refuses the bracket where a key must
  // stand.
  while (reader.more()) {
    auto key = reader.next();
    if (!key.ok()) return base::Error::wrap("expected object key", key.error());
    if (key->kind != Token::Kind::string) return base::Error("expected string object key, got " + key->text);
    const std::string prefix = "task " + base::quote(key->text);
    // rawValue() consumes the colon after the key as well as the value.
    auto value = reader.rawValue();
    if (!value.ok()) return base::Error::wrap(prefix, value.error());
    auto task = parseSingle(key->text, *value);
    if (!task.ok()) return base::Error::wrap(prefix, task.error());
    tasks.push_back(std::move(*task));
  }
  // more() also turns false at the end of the text and at a ']', so this read is what proves that
  // the object was closed by its own bracket.
  auto close = reader.next();
  if (!close.ok()) return base::Error::wrap("malformed object", close.error());
  return tasks;
}

// A null member is an error here, unlike a null for the whole lifecycle key, which means no tasks.
base::Result<Task> parseSingle(const std::string& name, std::string_view raw) {
  if (raw.empty()) return base::Error("empty value");
  if (raw.front() == '"') {
    auto command = decodeString(raw);
    if (!command.ok()) return base::Error::wrap("expected string", command.error());
    return Task{name, shell(std::move(*command))};
  }
  if (raw.front() == '[') {
    auto args = decodeStrings(raw);
    if (!args.ok()) return base::Error::wrap("expected string array", args.error());
    return Task{name, std::move(*args)};
  }
  return base::Error("value must be a string or array, got " + base::quote(raw));
}

// A text that does not parse and a value of another type share the final message. So does a number
// not held as an int64, such as 5432.5.
base::Result<int> parseForwardPort(std::string_view raw) {
  auto value = base::json::parseStrict(raw);
  if (value.ok()) {
    // null decodes as the integer 0, which the range check then refuses.
    if (value->is_null()) return checkPort(0);
    if (value->is_int64()) return checkPort(value->get_int64());
    if (value->is_string()) {
      const std::string_view text = value->get_string();
      // The last colon counts, so "db:5432" gives 5432 and "::1:8080" gives 8080. "db:" leaves an
      // empty text, which parseDecimal refuses.
      const size_t colon = text.rfind(':');
      auto port = parseDecimal(colon == std::string_view::npos ? text : text.substr(colon + 1));
      if (!port.ok()) return base::Error::wrap("cannot parse port from " + base::quote(text), port.error());
      return checkPort(*port);
    }
  }
  return base::Error("expected integer or string, got " + std::string(raw));
}

// Overwrites whatever flag a task had. Lookup is by name, so tasks with the same name get the same
// override, and an entry for a name without a task has no effect.
void applyPostStartCustomizations(std::vector<Task>& tasks, const WaitOverrides& overrides) {
  for (Task& task : tasks) {
    task.WaitForPostCreate = true;
    if (auto it = overrides.find(task.Name); it != overrides.end() && it->second.has_value()) {
      task.WaitForPostCreate = *it->second;
    }
  }
}

}  // namespace travik::devcontainer
