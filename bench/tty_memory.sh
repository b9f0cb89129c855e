#!/usr/bin/env bash
# Where the terminal server's memory per shell goes: the server's resident memory idle,
# holding 1 shell and holding 20, split by kind of mapping (code, read-only data, heap,
# other anonymous memory such as thread stacks and allocator arenas), with its thread
# count. Code and read-only data are pages of the executable itself, mapped on first use
# (the kernel maps up to 64 KiB around each page touched): what the first connection runs
# that the idle server had not.
#
#   bench/tty_memory.sh
#
# Needs: the release build (build/src/travik), the peers folder ($PEERS, default
# ../shared/peers) with NODE_PATH reaching the npm package ws, python3, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
peers=$(cd "${PEERS:-$here/../shared/peers}" && pwd)
travik=${TRAVIK:-$here/build/src/travik}
: "${NODE_PATH:?set NODE_PATH to the node_modules holding ws (see the peers README)}"
export NODE_PATH

scratch=$(mktemp -d /tmp/tty-memory.XXXXXX)
: >"$scratch/.bashrc"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$scratch TRAVIK_API_URL=http://127.0.0.1:9 TRAVIK_SANDBOX_ID=bench \
  TRAVIK_SANDBOX_TOKEN=travik_sbx_bench TRAVIK_TTY_LISTEN_ADDRESS=127.0.0.1:$port \
  "$travik" tty >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.05
done

# One line of JSON: resident KiB per kind of mapping, and the thread count.
snapshot() {
  python3 - "$server_pid" "$travik" <<'PY'
import json, os, sys
pid, exe = sys.argv[1], os.path.realpath(sys.argv[2])
kinds = {"code": 0, "rodata": 0, "data": 0, "heap": 0, "anon": 0, "other": 0}
kind = "other"
for line in open(f"/proc/{pid}/smaps"):
    fields = line.split()
    if not fields[0].endswith(":"):
        perms, name = fields[1], (fields[5] if len(fields) > 5 else "")
        if name == exe:
            kind = "code" if "x" in perms else "data" if "w" in perms else "rodata"
        elif name == "[heap]":
            kind = "heap"
        elif name == "":
            kind = "anon"
        else:
            kind = "other"
    elif fields[0] == "Rss:":
        kinds[kind] += int(fields[1])
kinds["threads"] = len(os.listdir(f"/proc/{pid}/task"))
print(json.dumps(kinds))
PY
}

hold() { # shells -> snapshot while they are held
  local log=$scratch/hold.log
  node "$peers/ws_tty_bench.js" --url "ws://127.0.0.1:$port/pty" --proto raw --mode hold --conns "$1" --hold 2 \
    >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 400); do
    grep -q READY "$log" && break
    sleep 0.05
  done
  grep -q READY "$log" || { echo "holding $1 shells did not get ready" >&2; cat "$log" >&2; exit 1; }
  snapshot
  wait "$pid"
  sleep 1 # the shells' teardown
}

idle=$(snapshot)
one=$(hold 1)
twenty=$(hold 20)
python3 - "$idle" "$one" "$twenty" <<'PY'
import json, sys
idle, one, twenty = (json.loads(a) for a in sys.argv[1:])
kinds = ["code", "rodata", "data", "heap", "anon", "other"]
print(f"{'KiB resident':14}" + "".join(f"{k:>8}" for k in kinds + ["total", "threads"]))
for name, snap in (("idle", idle), ("1 shell", one), ("20 shells", twenty)):
    total = sum(snap[k] for k in kinds)
    print(f"{name:14}" + "".join(f"{snap[k]:8d}" for k in kinds) + f"{total:8d}{snap['threads']:8d}")
def delta(a, b):
    return {k: b[k] - a[k] for k in kinds}
first, rest = delta(idle, one), delta(one, twenty)
print(f"{'first shell':14}" + "".join(f"{first[k]:8d}" for k in kinds) + f"{sum(first.values()):8d}")
print(f"{'19 more':14}" + "".join(f"{rest[k]:8d}" for k in kinds) + f"{sum(rest.values()):8d}")
per = sum(delta(idle, twenty).values()) / 20
print(f"per shell with 20 held: {per:.1f} KiB; of it code and read-only data "
      f"{(first['code'] + first['rodata'] + rest['code'] + rest['rodata']) / 20:.1f} KiB; "
      f"each shell after the first: {sum(rest.values()) / 19:.1f} KiB")
PY
