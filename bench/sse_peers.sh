#!/usr/bin/env bash
# The event-stream broadcaster beside nginx + nchan, measured by the peers' sse_bench.sh
# in one session (both servers on loopback, one after the other, RUNS times each).
#   bench/sse_peers.sh [RUNS]      PEERS=../shared/peers  BUILD=build  IO_THREADS=1
# Needs node, gcc, nginx and libnginx-mod-nchan (set-up in the peers' README).
set -euo pipefail
runs=${1:-1}
here=$(cd "$(dirname "$0")" && pwd)
peers=${PEERS:-$here/../../shared/peers}
build=${BUILD:-$here/../build}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run_ours() {
  "$build/bench/sse_broadcaster_bench" serve --port 28292 --io-threads "${IO_THREADS:-1}" > "$scratch/ours.out" &
  local pid=$!
  for _ in $(seq 100); do grep -q pid "$scratch/ours.out" 2>/dev/null && break; sleep 0.05; done
  echo "== travik broadcaster (pid $pid, io threads ${IO_THREADS:-1})"
  "$peers/sse_bench.sh" "$pid" http://127.0.0.1:28292/stream http://127.0.0.1:28292/pub || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

run_nchan() {
  mkdir -p "$scratch/nginx/tmp"
  nginx -p "$scratch/nginx" -c "$peers/nchan.conf" -g 'daemon off;' &
  local pid=$!
  for _ in $(seq 100); do [ -s "$scratch/nginx/nginx.pid" ] && break; sleep 0.05; done
  sleep 0.3
  echo "== nginx + nchan (pid $pid)"
  "$peers/sse_bench.sh" "$pid" http://127.0.0.1:28291/stream http://127.0.0.1:28291/pub http://127.0.0.1:28291/replay || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

for i in $(seq "$runs"); do
  echo "### run $i"
  run_nchan
  run_ours
done
