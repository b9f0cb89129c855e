// Locating devcontainer.json and decoding the document around its lifecycle keys.
#include "devcontainer/config.h"

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "devcontainer/parse.h"
#include "devcontainer/token_reader.h"
#include "runtimepath/runtimepath.h"

namespace travik::devcontainer {
namespace {

// The document with only what the sandbox acts on: lifecycle commands as raw texts (the
// object form needs its member order), forwardPorts elements as raw texts (error texts
// quote them), and the customization's wait flags.
struct RawConfig {
  std::optional<std::string_view> updateContentCommand;
  std::optional<std::string_view> postCreateCommand;
  std::optional<std::string_view> postStartCommand;
  std::vector<std::string_view> forwardPorts;
  WaitOverrides postStartCustomizations;
};

base::Error typeMismatch(const boost::json::value& v, std::string_view field, std::string_view type) {
  return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(v)) + " into field " +
                     std::string(field) + " of type " + std::string(type));
}

// The members of the top-level object, whose text has been parsed as a whole, as raw
// texts. A key given more than once counts
// with its last value; which key a name selects follows base::json::member (exact, else
// regardless of letter case), so the lookup here and in nested objects agree.
class TopLevel {
 public:
  static base::Result<TopLevel> read(std::string_view text) {
    TopLevel top;
    TokenReader reader(text, TokenReader::Text::checked);
    TRAVIK_TRY_ASSIGN(const Token open, reader.next());
    if (open.kind == Token::Kind::null) return top;
    if (!open.isDelim('{')) {
      TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseStrict(text));
      return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(v)) +
                         " into value of type object");
    }
    while (reader.more()) {
      TRAVIK_TRY_ASSIGN(const Token key, reader.next());
      TRAVIK_TRY_ASSIGN(const std::string_view value, reader.rawValue());
      top.index_[key.text] = static_cast<int64_t>(top.values_.size());
      top.values_.push_back(value);
    }
    return top;
  }

  std::optional<std::string_view> find(std::string_view name) const {
    const boost::json::value* i = base::json::member(index_, name);
    if (i == nullptr) return std::nullopt;
    return values_[static_cast<size_t>(i->get_int64())];
  }

 private:
  boost::json::object index_;  // key -> position in values_ of its last occurrence
  std::vector<std::string_view> values_;
};

// `raw` is part of the checked document.
base::Result<std::vector<std::string_view>> readForwardPorts(std::optional<std::string_view> raw) {
  std::vector<std::string_view> elements;
  if (!raw || *raw == "null") return elements;
  if (raw->front() != '[') {
    TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseStrict(*raw));
    return typeMismatch(v, "forwardPorts", "array");
  }
  TokenReader reader(*raw, TokenReader::Text::checked);
  TRAVIK_TRY(reader.next());
  while (reader.more()) {
    TRAVIK_TRY_ASSIGN(const std::string_view element, reader.rawValue());
    elements.push_back(element);
  }
  return elements;
}

// An object member of `v` (null and absent alike give nullptr), or a mismatch error.
base::Result<const boost::json::object*> objectMember(const boost::json::object& parent,
                                                      std::string_view name, const std::string& field) {
  const boost::json::value* v = base::json::member(parent, name);
  if (v == nullptr || v->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return typeMismatch(*v, field, "object");
  return &v->get_object();
}

base::Result<WaitOverrides> readCustomizations(std::optional<std::string_view> raw) {
  WaitOverrides overrides;
  if (!raw) return overrides;
  TRAVIK_TRY_ASSIGN(const boost::json::value customizations, base::json::parseStrict(*raw));
  if (customizations.is_null()) return overrides;
  if (!customizations.is_object()) return typeMismatch(customizations, "customizations", "object");
  TRAVIK_TRY_ASSIGN(const boost::json::object* travik,
                    objectMember(customizations.get_object(), "travik", "customizations.travik"));
  if (travik == nullptr) return overrides;
  const std::string field = "customizations.travik.postStartCommand";
  TRAVIK_TRY_ASSIGN(const boost::json::object* entries, objectMember(*travik, "postStartCommand", field));
  if (entries == nullptr) return overrides;
  for (const boost::json::key_value_pair& entry : *entries) {
    const std::string name(entry.key());
    const std::string entryField = field + "[" + base::quote(name) + "]";
    std::optional<bool>& wait = overrides[name];
    if (entry.value().is_null()) continue;
    if (!entry.value().is_object()) return typeMismatch(entry.value(), entryField, "object");
    const boost::json::value* flag = base::json::member(entry.value().get_object(), "waitForPostCreate");
    if (flag == nullptr || flag->is_null()) continue;
    if (!flag->is_bool()) return typeMismatch(*flag, entryField + ".waitForPostCreate", "bool");
    wait = flag->get_bool();
  }
  return overrides;
}

base::Result<RawConfig> decodeRaw(std::string_view bytes) {
  // The whole text is checked first, so that a syntax error anywhere is reported in the
  // parser's words before any part is looked at.
  TRAVIK_TRY(base::json::parseStrict(bytes));
  TRAVIK_TRY_ASSIGN(const TopLevel top, TopLevel::read(bytes));
  RawConfig raw;
  raw.updateContentCommand = top.find("updateContentCommand");
  raw.postCreateCommand = top.find("postCreateCommand");
  raw.postStartCommand = top.find("postStartCommand");
  TRAVIK_TRY_ASSIGN(raw.forwardPorts, readForwardPorts(top.find("forwardPorts")));
  TRAVIK_TRY_ASSIGN(raw.postStartCustomizations, readCustomizations(top.find("customizations")));
  return raw;
}

base::Status lifecycle(std::optional<std::string_view> raw, std::string_view kind, std::string_view key,
                       std::vector<Task>& out) {
  auto tasks = parseLifecycle(raw, kind);
  if (!tasks.ok()) return base::Error::wrap(std::string(key), tasks.error());
  out = std::move(*tasks);
  return {};
}

}  // namespace

base::Result<std::string> findAndRead(const std::string& projectPath) {
  for (const char* candidate : {".devcontainer.json", ".devcontainer/devcontainer.json"}) {
    const std::string path = runtimepath::joinPath({projectPath, candidate});
    auto bytes = base::readFile(path);
    if (bytes.ok()) return std::move(*bytes);
    const auto* os = bytes.error().as<base::OsError>();
    if (os != nullptr && os->errnum() == ENOENT) continue;
    return base::Error::wrap("failed to read " + path, bytes.error());
  }
  return std::string();
}

base::Result<Config> parse(std::string_view bytes) {
  Config config;
  if (bytes.empty()) return config;
  auto raw = decodeRaw(bytes);
  if (!raw.ok()) return base::Error::wrap("failed to parse devcontainer.json", raw.error());
  TRAVIK_TRY(lifecycle(raw->updateContentCommand, "update-content", "updateContentCommand",
                       config.UpdateContentCommand));
  TRAVIK_TRY(lifecycle(raw->postCreateCommand, "post-create", "postCreateCommand", config.PostCreateCommand));
  TRAVIK_TRY(lifecycle(raw->postStartCommand, "post-start", "postStartCommand", config.PostStartCommand));
  applyPostStartCustomizations(config.PostStartCommand, raw->postStartCustomizations);
  for (size_t i = 0; i < raw->forwardPorts.size(); ++i) {
    auto port = parseForwardPort(raw->forwardPorts[i]);
    if (!port.ok()) return base::Error::wrap("forwardPorts[" + std::to_string(i) + "]", port.error());
    config.ForwardPorts.push_back(*port);
  }
  return config;
}

base::Result<Config> LoadConfig(const std::string& projectPath) {
  TRAVIK_TRY_ASSIGN(const std::string bytes, findAndRead(projectPath));
  return parse(bytes);
}

}  // namespace travik::devcontainer
