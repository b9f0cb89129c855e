// The bodies the run proxy sends to the platform's run endpoints and the answer it
// reads back. Members are written in the declared order; the ones marked optional are
// left out when empty (empty string, list or object, zero number, false).
//
// Plain values; any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::runproxy::checkpoint {

using harnessruntime::NormalizedEvent;

// An exported native harness session.
struct NativeArtifact {
  std::string Kind;
  std::string HarnessSessionID;
  std::string ContentHash;    // lower-case hex SHA-256 of the content
  std::string ContentBase64;  // standard Base64 with padding
  int64_t SizeBytes = 0;
  std::string HarnessVersion;  // optional
  std::string WrapperVersion;  // optional
  std::string FormatVersion;   // optional
  int64_t SourceSeq = 0;       // optional
  bool Restorable = false;     // optional
};

struct CheckpointRequest {
  std::string DeliveryID;
  int64_t BatchSeq = 0;
  std::string WrapperVersion;
  std::vector<NormalizedEvent> Events;  // empty is sent as null
  // When not empty, written instead of Events: the events' compact JSON texts (as
  // harnessruntime::encodeJSON writes them), copied as they are.
  std::vector<std::string_view> EventTexts;
  int64_t TokensConsumed = 0;
  int64_t IterationsConsumed = 0;
  std::vector<NativeArtifact> Artifacts;  // optional
  std::string Phase;                      // optional: "generating", "idle", "ending"
  int64_t Generation = 0;
  std::string HarnessSessionID;  // optional
};

struct CompletionRequest {
  std::string DeliveryID;
  std::string TerminalState;
  std::string WrapperVersion;
  std::string TranscriptHash;           // optional
  std::vector<NormalizedEvent> Events;  // empty is sent as null
  // When not empty, written instead of Events (as CheckpointRequest::EventTexts).
  std::vector<std::string_view> EventTexts;
  std::vector<NativeArtifact> Artifacts;  // optional
  int64_t TokensConsumed = 0;
  int64_t IterationsConsumed = 0;
  std::string FinalAssistantMessage;       // optional
  boost::json::object LastTerminalRecord;  // optional
  boost::json::object ErrorDetails;        // optional: {"message": ...}
  std::string StartedAt;                   // optional
  std::string EndedAt;                     // optional
  int64_t Generation = 0;
  std::string HarnessSessionID;  // optional
  std::string HeadCommit;        // optional
};

// The answer to a checkpoint (and the form a completion answer is read in).
struct CheckpointResponse {
  bool Accepted = false;
  // Instructions to the run proxy, as sent; only "stop" (true) with an optional
  // "reason" string is understood, by the run loop.
  boost::json::object Directives;
};

void writeJSON(base::json::Writer& w, const NativeArtifact& a);
// Fail only for values JSON cannot hold (NaN or infinities in a payload).
base::Result<std::string> encodeCheckpoint(const CheckpointRequest& r);
base::Result<std::string> encodeCompletion(const CompletionRequest& r);
base::Result<CheckpointResponse> decodeCheckpointResponse(std::string_view body);

// A NativeArtifact for an exported session: hash, Base64 and size of its content.
NativeArtifact makeNativeArtifact(const harnessruntime::SessionArtifact& artifact, std::string wrapperVersion,
                                  int64_t sourceSeq);

}  // namespace travik::runproxy::checkpoint
