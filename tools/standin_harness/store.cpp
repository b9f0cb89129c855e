/*
 * Creates, reads and rewrites session documents as JSON files named after the session id. save()
 * takes the file name from the document's own info.id, while load() and update() are handed the
 * id; validID() guards the way to pathOf() in both cases. update() is load, edit and save under
 * one mutex; load() and save() take no lock themselves, which is what lets update() call them. The
 * free functions supply the ids, times and first info record of a session.
 */
#include "store.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include "base/files.h"
#include "base/json.h"
#include "base/oserror.h"

namespace travik::tools {

std::string randomID(std::string_view prefix) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The array holds 62 characters plus the closing NUL, so sizeof is 63 and the last index that
  // may be picked is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string id(prefix);
  for (int i = 0; i < 24; ++i) id += kAlphabet[pick(generator)];
  return id;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string stateDirectory(const std::string& harnessName) {
  if (const char* v = std::getenv("TRAVIK_STANDIN_HARNESS_STATE"); v != nullptr && v[0] != '\0') return v;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.local/share/" + harnessName +
         "-standin";
}

boost::json::object newSessionInfo(const std::string& id, const std::string& title,
                                   const std::string& directory, const std::string& version) {
  const int64_t now = nowMillis();
  return boost::json::object{{"id", id},
                             {"projectID", "global"},
                             {"directory", directory},
                             {"title", title},
                             {"version", version},
                             {"time", boost::json::object{{"created", now}, {"updated", now}}}};
}

SessionStore::SessionStore(std::string directory) : directory_(std::move(directory)) {}

bool SessionStore::validID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SessionStore::pathOf(const std::string& id) const { return directory_ + "/" + id + ".json"; }

base::Result<std::optional<boost::json::object>> SessionStore::load(const std::string& id) const {
  // A malformed id is answered like an unknown one, before a path is built, so ../x cannot reach
  // outside the directory.
  if (!validID(id)) return std::optional<boost::json::object>();
  auto text = base::readFile(pathOf(id));
  if (!text.ok()) {
    // ENOENT also covers a state directory that does not exist yet; other read errors are passed
    // on.
    if (auto* os = text.error().as<base::OsError>(); os != nullptr && os->errnum() == ENOENT) {
      return std::optional<boost::json::object>();
    }
    return text.error();
  }
  auto doc = base::json::parseStrict(*text);
  if (!doc.ok()) return base::Error::wrap("session file " + pathOf(id), doc.error());
  if (!doc->is_object()) return base::Error("session file " + pathOf(id) + ": not a JSON object");
  return std::optional<boost::json::object>(std::move(doc->get_object()));
}

base::Status SessionStore::save(const boost::json::object& document) const {
  const auto* info = document.if_contains("info");
  const auto* id = info != nullptr && info->is_object() ? info->get_object().if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string() || !validID(id->get_string())) {
    return base::Error("session document needs info.id made of letters, digits, '_' and '-'");
  }
  TRAVIK_TRY(base::ensureDir(directory_, 0700));
  // Encoding comes before the write, so a document that cannot be encoded leaves the old file as
  // it was.
  TRAVIK_TRY_ASSIGN(std::string text, base::json::encode(document));
  return base::writeFileAtomic(pathOf(std::string(id->get_string())), text + "\n", 0600);
}

base::Status SessionStore::update(const std::string& id,
                                  const std::function<void(boost::json::object&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  TRAVIK_TRY_ASSIGN(auto document, load(id));
  if (!document) return base::Error("Session not found: " + id);
  // change runs with mu_ held, and std::mutex is not recursive, so it must not call update() on
  // this store. It must also keep info.id, since save() picks the file from it.
  change(*document);
  return save(*document);
}

}  // namespace travik::tools
