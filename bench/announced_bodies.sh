#!/usr/bin/env bash
# Resident memory per connection of the run proxy and of the terminal server while 1,000
# connections each hold a request head that announces a 1 MiB body (and the first 64 KiB
# of it): the server's VmRSS before, with the 1,000 connections open, and after they
# closed, from /proc. Target: at most 16 KiB per connection.
#
#   bench/announced_bodies.sh [RUNS]      (default 5; prints each run and the medians)
#
# Needs: the release build (build/src/travik, build/tools/travik-standin-*), python3,
# curl. Traffic goes to loopback only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
travik=${TRAVIK:-$here/build/src/travik}
platform_bin=$here/build/tools/travik-standin-platform
harness_bin=$here/build/tools/travik-standin-harness
runs=${1:-5}

scratch=$(mktemp -d /tmp/announced-bodies.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}" ${proxy_pid:-} ${tty_pid:-}; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
# The client holds 1,000 sockets; the servers take what the soft limit gives them.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
first_line() { # file -> waits for its first line
  for _ in $(seq 400); do
    [ -s "$1" ] && head -n1 "$1" && return 0
    sleep 0.05
  done
  echo "no output in $1" >&2
  exit 1
}

: >"$scratch/.bashrc"
mkdir -p "$scratch/bin" "$scratch/project" "$scratch/state"
ln -s "$harness_bin" "$scratch/bin/opencode"

"$platform_bin" --token travik_sbx_bench --sandbox-id bench >"$scratch/platform.out" 2>/dev/null &
pids+=($!)
platform_url=$(first_line "$scratch/platform.out")

(cd "$scratch/project" && HOME=$scratch TRAVIK_STANDIN_HARNESS_STATE=$scratch/state \
  exec "$scratch/bin/opencode" serve --port 0 >"$scratch/harness.out" 2>/dev/null) &
pids+=($!)
harness_url=$(first_line "$scratch/harness.out" | grep -o 'http://[^ ]*')

# Fresh servers for every run: memory freed by one run would hide what the next costs.
start_servers() {
  # An interactive run idles after its first turn and keeps serving until it is stopped.
  (cd "$scratch/project" && HOME=$scratch TRAVIK_API_URL=$platform_url TRAVIK_SANDBOX_ID=bench \
    TRAVIK_SANDBOX_TOKEN=travik_sbx_bench TRAVIK_RUN_ID=run:bench TRAVIK_HARNESS_ID=opencode \
    TRAVIK_PROMPT=bench TRAVIK_SERVER_URL=$harness_url TRAVIK_PROJECT_PATH=$scratch/project \
    TRAVIK_RUN_PROXY_ADDR=127.0.0.1:0 TRAVIK_INTERACTIVE=true TRAVIK_STANDIN_HARNESS_STATE=$scratch/state \
    exec "$travik" run-proxy >/dev/null 2>"$scratch/proxy.err") &
  proxy_pid=$!
  proxy_port=
  for _ in $(seq 400); do
    proxy_port=$(grep -o 'listening on [0-9.]*:[0-9]*' "$scratch/proxy.err" 2>/dev/null | grep -o '[0-9]*$' || true)
    [ -n "$proxy_port" ] && break
    sleep 0.05
  done
  [ -n "$proxy_port" ] || { echo "the run proxy did not listen" >&2; cat "$scratch/proxy.err" >&2; exit 1; }

  tty_port=$(free_port)
  HOME=$scratch TRAVIK_API_URL=http://127.0.0.1:9 TRAVIK_SANDBOX_ID=bench TRAVIK_SANDBOX_TOKEN=travik_sbx_bench \
    TRAVIK_TTY_LISTEN_ADDRESS=127.0.0.1:$tty_port "$travik" tty >/dev/null 2>&1 &
  tty_pid=$!
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$tty_port/healthz" >/dev/null 2>&1 && break
    sleep 0.05
  done
}
stop_servers() {
  kill "$proxy_pid" "$tty_pid" 2>/dev/null || true
  wait "$proxy_pid" "$tty_pid" 2>/dev/null || true
}

measure() {
  python3 - "$@" <<'PY'
import socket, statistics, sys, time

run = int(sys.argv[1])
servers = [sys.argv[i:i + 4] for i in range(2, len(sys.argv), 4)]
CONNS, BODY, SENT = 1000, 1 << 20, 64 * 1024

def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise SystemExit(f"no VmRSS for {pid}")

def one(pid, port, path):
    before = rss(pid)
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {BODY}\r\n\r\n").encode()
    chunk = b"b" * SENT
    socks = []
    for _ in range(CONNS):
        s = socket.create_connection(("127.0.0.1", int(port)))
        s.setblocking(False)
        try:
            s.send(head + chunk)
        except BlockingIOError:
            pass
        socks.append(s)
    time.sleep(0.5)  # the server has read what it reads
    during = rss(pid)
    for s in socks:
        s.close()
    time.sleep(3)  # past the servers' lingering close
    after = rss(pid)
    return before, during, after

for name, pid, port, path in servers:
    before, during, after = one(pid, port, path)
    kib = (during - before) / CONNS
    print(f"{name} run {run}: VmRSS {before} KiB before, {during} KiB with {CONNS} connections, "
          f"{after} KiB after: {kib:.2f} KiB per connection")
PY
}

for run in $(seq "$runs"); do
  start_servers
  measure "$run" "run-proxy" "$proxy_pid" "$proxy_port" /stream "tty" "$tty_pid" "$tty_port" /pty >>"$scratch/runs.txt"
  stop_servers
done
cat "$scratch/runs.txt"
python3 - "$scratch/runs.txt" <<'PY'
import collections, statistics, sys
per = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, kib = line.split(":")[0].split(" run ")[0], float(line.rsplit(": ", 1)[1].split()[0])
    per[name].append(kib)
for name, values in per.items():
    print(f"{name}: median {statistics.median(values):.2f} KiB per connection over {len(values)} runs "
          f"(max {max(values):.2f}; target <= 16)")
PY
