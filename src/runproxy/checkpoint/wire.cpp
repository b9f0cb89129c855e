/*
 * Turns the request structs into the JSON bodies posted to the platform and reads its answer back.
 * Each encoder runs one writer through the members in a fixed order and hands it to finish, where
 * a value that could not be encoded comes to light. Absent members follow two rules: optional ones
 * are dropped together with their key, while events stay in the body as null. makeNativeArtifact
 * prepares the artifacts that both bodies can carry.
 */
#include "runproxy/checkpoint/wire.h"

#include "base/digest.h"
#include "base/json_reader.h"

namespace travik::runproxy::checkpoint {
namespace {

// An empty value leaves out the key as well, so the body never holds "" for a member written
// through here.
void optionalString(base::json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}

void optionalObject(base::json::Writer& w, std::string_view key, const boost::json::object& v) {
  if (v.empty()) return;
  w.key(key);
  w.value(v);
}

// The key is written even without events: an empty list gives "events":null, not "events":[].
void writeEvents(base::json::Writer& w, const std::vector<NormalizedEvent>& events) {
  w.key("events");
  if (events.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const NormalizedEvent& e : events) harnessruntime::writeJSON(w, e);
  w.endArray();
}

// Each text goes in unparsed, so it must already be one complete JSON value; a broken one would
// spoil the whole body. Both encoders call this only with a non-empty list, which keeps
// "events":[] from being sent.
void writeEventTexts(base::json::Writer& w, const std::vector<std::string_view>& texts) {
  w.key("events");
  w.beginArray();
  for (std::string_view t : texts) w.raw(t);
  w.endArray();
}

void writeArtifacts(base::json::Writer& w, const std::vector<NativeArtifact>& artifacts) {
  if (artifacts.empty()) return;
  w.key("artifacts");
  w.beginArray();
  for (const NativeArtifact& a : artifacts) writeJSON(w, a);
  w.endArray();
}

// The one check for a whole body: the functions above do not look at the writer's state, so a
// failure on the way is returned here in place of the text.
base::Result<std::string> finish(base::json::Writer& w) {
  if (!w.ok()) return w.status().error();
  return w.take();
}

}  // namespace

void writeJSON(base::json::Writer& w, const NativeArtifact& a) {
  w.beginObject();
  w.key("kind");
  w.string(a.Kind);
  w.key("harnessSessionId");
  w.string(a.HarnessSessionID);
  w.key("contentHash");
  w.string(a.ContentHash);
  w.key("contentBase64");
  w.string(a.ContentBase64);
  w.key("sizeBytes");
  w.integer(a.SizeBytes);
  optionalString(w, "harnessVersion", a.HarnessVersion);
  optionalString(w, "wrapperVersion", a.WrapperVersion);
  optionalString(w, "formatVersion", a.FormatVersion);
  // Zero is treated as not set, so a SourceSeq of 0 cannot be told apart from none.
  if (a.SourceSeq != 0) {
    w.key("sourceSeq");
    w.integer(a.SourceSeq);
  }
  if (a.Restorable) {
    w.key("restorable");
    w.boolean(true);
  }
  w.endObject();
}

base::Result<std::string> encodeCheckpoint(const CheckpointRequest& r) {
  base::json::Writer w;
  w.beginObject();
  w.key("deliveryId");
  w.string(r.DeliveryID);
  w.key("batchSeq");
  w.integer(r.BatchSeq);
  w.key("wrapperVersion");
  w.string(r.WrapperVersion);
  // EventTexts wins when both lists are filled, and Events is then ignored; with both empty,
  // writeEvents sends null.
  if (r.EventTexts.empty()) {
    writeEvents(w, r.Events);
  } else {
    writeEventTexts(w, r.EventTexts);
  }
  w.key("tokensConsumed");
  w.integer(r.TokensConsumed);
  w.key("iterationsConsumed");
  w.integer(r.IterationsConsumed);
  writeArtifacts(w, r.Artifacts);
  optionalString(w, "phase", r.Phase);
  w.key("generation");
  w.integer(r.Generation);
  optionalString(w, "harnessSessionId", r.HarnessSessionID);
  w.endObject();
  return finish(w);
}

base::Result<std::string> encodeCompletion(const CompletionRequest& r) {
  base::json::Writer w;
  w.beginObject();
  w.key("deliveryId");
  w.string(r.DeliveryID);
  w.key("terminalState");
  w.string(r.TerminalState);
  w.key("wrapperVersion");
  w.string(r.WrapperVersion);
  optionalString(w, "transcriptHash", r.TranscriptHash);
  if (r.EventTexts.empty()) {
    writeEvents(w, r.Events);
  } else {
    writeEventTexts(w, r.EventTexts);
  }
  writeArtifacts(w, r.Artifacts);
  w.key("tokensConsumed");
  w.integer(r.TokensConsumed);
  w.key("iterationsConsumed");
  w.integer(r.IterationsConsumed);
  optionalString(w, "finalAssistantMessage", r.FinalAssistantMessage);
  optionalObject(w, "lastTerminalRecord", r.LastTerminalRecord);
  optionalObject(w, "errorDetails", r.ErrorDetails);
  optionalString(w, "startedAt", r.StartedAt);
  optionalString(w, "endedAt", r.EndedAt);
  w.key("generation");
  w.integer(r.Generation);
  optionalString(w, "harnessSessionId", r.HarnessSessionID);
  optionalString(w, "headCommit", r.HeadCommit);
  w.endObject();
  return finish(w);
}

base::Result<CheckpointResponse> decodeCheckpointResponse(std::string_view body) {
  TRAVIK_TRY_ASSIGN(boost::json::value v, base::json::parseFirst(body));
  TRAVIK_TRY_ASSIGN(auto r, base::json::ObjectReader::from(v, "checkpoint.CheckpointResponse"));
  CheckpointResponse out;
  TRAVIK_TRY(r.boolean("accepted", out.Accepted));
  // Missing or null directives leave the object empty; any other non-object, such as [] or 5,
  // fails the whole decode even though "accepted" was read.
  if (const boost::json::value* d = r.find("directives"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) {
      return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(*d)) +
                         " into field CheckpointResponse.directives of type map[string]interface {}");
    }
    out.Directives = d->get_object();
  }
  return out;
}

NativeArtifact makeNativeArtifact(const harnessruntime::SessionArtifact& artifact, std::string wrapperVersion,
                                  int64_t sourceSeq) {
  NativeArtifact a;
  a.Kind = artifact.Kind;
  a.HarnessSessionID = artifact.HarnessSessionID;
  // Hash and size are those of the raw content, not of its Base64 text: 5 bytes give SizeBytes 5
  // and 8 Base64 characters.
  a.ContentHash = base::sha256Hex(artifact.Content);
  a.ContentBase64 = base::base64(artifact.Content);
  a.SizeBytes = static_cast<int64_t>(artifact.Content.size());
  a.HarnessVersion = artifact.HarnessVersion;
  a.WrapperVersion = std::move(wrapperVersion);
  a.FormatVersion = artifact.FormatVersion;
  a.SourceSeq = sourceSeq;
  a.Restorable = artifact.Restorable;
  return a;
}

}  // namespace travik::runproxy::checkpoint
