/*
 * Turns setup state records into JSON and back and publishes them as a single file. The Mark
 * functions each build a State with UTC times and pass it to write, which encodes it and puts a
 * finished temporary file in the place of the record. Read goes the other way, from the file's
 * bytes through decode to a ReadResult that keeps a missing file apart from one that does not
 * decode. Nothing is remembered between calls: the paths are looked up each time, and the caller
 * supplies the start time for every record.
 */
#include "setupstate/state.h"

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "runtimepath/runtimepath.h"

namespace travik::setupstate {
namespace {

// Changes the offset alone, on its own copy, so the caller's timestamp keeps its zone.
base::Timestamp inUTC(base::Timestamp t) {
  t.offsetSeconds = 0;
  return t;
}

base::Status write(const State& state) {
  TRAVIK_TRY_ASSIGN(const std::string dir, runtimepath::StateDir());
  if (auto made = base::ensureDir(dir, 0700); !made.ok()) {
    return base::Error::wrap("failed to create state directory " + dir, made.error());
  }
  const std::string data = encode(state);

  // On every way out before the rename the temporary file is removed by its owner.
  auto temp = base::AtomicFile::create(dir, ".post-create-", ".tmp", 0600);
  if (!temp.ok()) return base::Error::wrap("failed to create setup state temp file", temp.error());
  if (auto written = temp->write(data); !written.ok()) {
    return base::Error::wrap("failed to write setup state temp file", written.error());
  }
  // Closing is checked before the commit: an error that only shows up here must leave the previous
  // record in place.
  if (auto closed = temp->close(); !closed.ok()) {
    return base::Error::wrap("failed to close setup state temp file", closed.error());
  }
  // The target lies in the directory that holds the temporary file, so the rename stays within one
  // filesystem; across two it would fail.
  TRAVIK_TRY_ASSIGN(const std::string target, runtimepath::StateFile());
  if (auto published = temp->commit(runtimepath::cleanPath(target)); !published.ok()) {
    return base::Error::wrap("failed to publish setup state", published.error());
  }
  return {};
}

// With "array", "failedTasks" and "string" the text is "json: cannot unmarshal array into field
// State.failedTasks of type string".
base::Error typeMismatch(std::string_view what, std::string_view field, std::string_view type) {
  return base::Error("json: cannot unmarshal " + std::string(what) + " into field State." +
                     std::string(field) + " of type " + std::string(type));
}

// Absent and null leave the time unset, as for any other member.
base::Status readTime(const base::json::ObjectReader& reader, std::string_view name,
                      std::optional<base::Timestamp>& out) {
  const boost::json::value* v = reader.find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return typeMismatch(base::json::typeWord(*v), name, "time");
  // A string that does not parse as a time fails the whole decode; it is not treated as unset.
  TRAVIK_TRY_ASSIGN(out, base::parseRFC3339(v->get_string()));
  return {};
}

}  // namespace

std::string encode(const State& state) {
  base::json::Writer w(2);
  w.beginObject();
  w.key("status");
  w.string(state.Status);
  w.key("startedAt");
  // Written even when it is the zero time, unlike completedAt, which is left out when unset.
  w.string(base::formatRFC3339(state.StartedAt));
  if (state.CompletedAt) {
    w.key("completedAt");
    w.string(base::formatRFC3339(*state.CompletedAt));
  }
  if (!state.FailedTasks.empty()) {
    w.key("failedTasks");
    w.beginArray();
    for (const std::string& name : state.FailedTasks) w.string(name);
    w.endArray();
  }
  w.endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

base::Result<State> decode(std::string_view bytes) {
  TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseFirst(bytes));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader reader, base::json::ObjectReader::from(v, "State"));
  State state;
  TRAVIK_TRY(reader.string("status", state.Status));
  std::optional<base::Timestamp> startedAt;
  TRAVIK_TRY(readTime(reader, "startedAt", startedAt));
  // A record without startedAt still decodes and gets the zero time, since State has no unset form
  // for this member.
  state.StartedAt = startedAt.value_or(base::Timestamp::zero());
  TRAVIK_TRY(readTime(reader, "completedAt", state.CompletedAt));
  if (const boost::json::value* tasks = reader.find("failedTasks"); tasks != nullptr && !tasks->is_null()) {
    if (!tasks->is_array())
      return typeMismatch(base::json::typeWord(*tasks), "failedTasks", "array of strings");
    for (const boost::json::value& name : tasks->get_array()) {
      if (name.is_string()) {
        state.FailedTasks.emplace_back(name.get_string());
      } else if (name.is_null()) {
        // A null element becomes an empty name and is not dropped, so ["a",null,"c"] gives three
        // names with "c" still third.
        state.FailedTasks.emplace_back();
      } else {
        return typeMismatch(base::json::typeWord(name), "failedTasks", "string");
      }
    }
  }
  return state;
}

base::Status MarkRunning(const base::Timestamp& startedAt) {
  // The members are given by position, so this and the two functions below depend on the order of
  // declaration in State.
  return write(State{std::string(StatusRunning), inUTC(startedAt), std::nullopt, {}});
}

base::Status MarkSucceeded(const base::Timestamp& startedAt) {
  return write(State{std::string(StatusSucceeded), inUTC(startedAt), inUTC(base::Timestamp::nowUTC()), {}});
}

base::Status MarkFailed(const base::Timestamp& startedAt, const std::vector<std::string>& failedTasks) {
  return write(
      State{std::string(StatusFailed), inUTC(startedAt), inUTC(base::Timestamp::nowUTC()), failedTasks});
}

ReadResult Read() {
  ReadResult result;
  auto path = runtimepath::StateFile();
  if (!path.ok()) {
    result.error = path.error();
    return result;
  }
  auto bytes = base::readFile(*path);
  if (!bytes.ok()) {
    const auto* os = bytes.error().as<base::OsError>();
    // ENOENT also covers a state directory that was never created. A failure that is not an
    // OsError gives a null pointer here and is reported.
    if (os == nullptr || os->errnum() != ENOENT) result.error = bytes.error();
    return result;
  }
  result.exists = true;
  auto state = decode(*bytes);
  if (!state.ok()) {
    result.error = state.error();
    return result;
  }
  result.state = std::move(*state);
  return result;
}

bool IsTerminal(std::string_view status) { return status == StatusSucceeded || status == StatusFailed; }

}  // namespace travik::setupstate
