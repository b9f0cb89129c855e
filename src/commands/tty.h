// The browser terminal: `travik tty` serves interactive shells on pseudo-terminals over
// WebSocket.
//
// An HTTP server with two routes: /healthz (any method) and /pty, a WebSocket upgrade that
// starts a fresh shell on its own PTY for every connection. Browser messages are keyboard
// input, or a resize request {"type":"resize","cols":C,"rows":R}; the shell's output goes
// back as binary messages of at most 32 KiB. While a connection lives the platform hears
// of terminal activity every minute; when it ends, the terminal ticket the connection came
// with (header X-Travik-Terminal-Ticket) is reported closed.
//
// Upgrades that carry an Origin other than the frontend's (when the frontend is known)
// are refused with 403 and start nothing. An incoming message over 4 MiB ends the
// connection with close code 1009. A connection's teardown always completes: the PTY
// master is closed first (the shell gets a hangup), then its process group gets SIGTERM
// and, if the shell is still there after the grace period, SIGKILL.
//
// Threads: the functions here may be called from any thread. RunTTY blocks until its
// Context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/pty.h"
#include "client/client.h"

namespace travik::commands {

inline constexpr const char* kTTYListenAddress = "0.0.0.0:9200";
inline constexpr const char* kTTYTicketHeader = "X-Travik-Terminal-Ticket";
inline constexpr std::size_t kTTYMaxMessageBytes = std::size_t{4} << 20;
inline constexpr std::size_t kTTYOutputChunkBytes = 32 << 10;
inline constexpr unsigned short kTTYInitialRows = 32;
inline constexpr unsigned short kTTYInitialCols = 120;

// A resize request of the browser.
struct ttyResize {
  std::string type;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The resize request a message holds, or nullopt when the message is keyboard input: it
// must start with '{', be one JSON object and nothing else, have "type" exactly "resize"
// and integer cols and rows in 0..65535 (missing or null counts as 0). Key names match
// regardless of letter case; unknown keys are ignored.
std::optional<ttyResize> decodeTTYResize(std::string_view message);

// /bin/bash, then $SHELL when set and not /bin/bash, then /bin/sh.
std::vector<std::string> ttyShellCandidates();

// The first of projectPath and $HOME that names an existing directory, else the
// working directory, else "/".
std::string resolveTTYWorkingDir(const std::string& projectPath);

struct TTYShell {
  base::Child process;
  base::Pty pty;  // the master only; the shell holds the slave
};

// Starts the first candidate shell that exists and starts, on a new 120x32 PTY as the
// leader of a new session, with TERM=xterm-256color and COLORTERM=truecolor. Fails with
// the last start error, or "no usable shell found" when no candidate exists.
base::Result<TTYShell> startTTYShell(const std::string& projectPath);

struct TTYOptions {
  std::string listenAddress = kTTYListenAddress;  // "host:port"; port 0 picks a free one
  // The frontend's origin (normalizeOrigin). An upgrade with an Origin header is accepted
  // when it names this origin; with none configured, only when it also carries the
  // ticket header (the platform's proxy adds it, a page cannot). Without an Origin header
  // (not a browser) it is always accepted.
  std::string allowedOrigin;
  std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(60);
  std::chrono::milliseconds killGrace = std::chrono::seconds(2);
};

// Serves until ctx ends; then stops listening and returns without waiting for the
// connections (they end with the server, without close notifications). A listen address
// already in use is success: another terminal server holds it. client may be null (no
// activity reports, no close notifications).
base::Status RunTTY(const base::Context& ctx, client::Client* client, const std::string& projectPath,
                    const TTYOptions& options = {});

// The `tty` command: configuration, client, SIGINT/SIGTERM, then RunTTY. Besides the
// usual configuration it reads TRAVIK_FRONTEND_URL (the allowed origin),
// TRAVIK_TTY_LISTEN_ADDRESS and TRAVIK_TTY_HEARTBEAT_INTERVAL (a duration such as
// "150ms"; both for tests and benchmarks).
base::Status RunTTYCommand();

}  // namespace travik::commands
