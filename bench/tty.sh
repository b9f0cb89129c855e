#!/usr/bin/env bash
# The browser terminal side by side with the node-pty + ws reference server that speaks
# the same /pty protocol, in one session, ROUNDS times each (alternating). Every round also
# measures the raw PTY limit and the floor: build/bench/tty_floor_server, a bare poll-loop
# forwarder, shows what any server reaches with this client on this machine. Prints each
# run's JSON lines to $OUT (default: a temp file) and then the medians and ratios.
#
#   bench/tty.sh [ROUNDS] [MB]
#
# Needs: the release build (build/src/travik), the peers folder ($PEERS, default
# ../shared/peers) with its set-up done (NODE_PATH reaching ws and node-pty), python3.
# Metrics: base64 -w0 throughput (MB/s) and the server's CPU-seconds during it; CPU
# seconds for line-buffered base64; keystroke echo p50/p99; idle RSS and RSS per
# connected shell (20 shells) of the server process alone, and the same for 20 shells more
# with 20 held (what one more shell costs, without the first connection's one-time costs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
mb=${2:-200}
peers=${PEERS:-$here/../shared/peers}
peers=$(cd "$peers" && pwd)
travik=${TRAVIK:-$here/build/src/travik}
floor=${FLOOR:-$here/build/bench/tty_floor_server}
out=${OUT:-$(mktemp /tmp/tty-bench.XXXXXX)}
: "${NODE_PATH:?set NODE_PATH to the node_modules holding ws and node-pty (see the peers README)}"
export NODE_PATH

scratch=$(mktemp -d /tmp/tty-bench-home.XXXXXX)
: >"$scratch/.bashrc"
trap 'rm -rf "$scratch"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_healthy() {
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

start_server() { # name port -> pid in $server_pid
  case $1 in
    travik)
      HOME=$scratch TRAVIK_API_URL=http://127.0.0.1:9 TRAVIK_SANDBOX_ID=bench \
        TRAVIK_SANDBOX_TOKEN=travik_sbx_bench TRAVIK_TTY_LISTEN_ADDRESS=127.0.0.1:$2 \
        "$travik" tty >/dev/null 2>&1 &
      ;;
    reference)
      HOME=$scratch node "$peers/pty_ref_server.js" "$2" 127.0.0.1 >/dev/null 2>&1 &
      ;;
    floor)
      HOME=$scratch "$floor" "$2" >/dev/null 2>&1 &
      ;;
  esac
  server_pid=$!
  wait_healthy "$2"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

hold_until_ready() { # url conns seconds logfile: holds shells in the background until READY
  node "$peers/ws_tty_bench.js" --url "$1" --proto raw --mode hold --conns "$2" --hold "$3" >"$4" 2>&1 &
  hold_pid=$!
  for _ in $(seq 400); do
    grep -q READY "$4" && return 0
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "holding $2 shells did not get ready" >&2
  return 1
}

# RSS per shell once the server has served shells before: 20 shells held, then 20 more.
# The peer script's figure ((held - idle) / 20) also carries what the first connection
# pays once (code paged in on first use, worker threads, buffers kept per thread).
marginal_per_shell() { # url name
  local log1 log2 rss1 rss2
  log1=$(mktemp) log2=$(mktemp)
  hold_until_ready "$1" 20 10 "$log1"
  local first=$hold_pid
  rss1=$(python3 "$peers/procstat.py" "$server_pid")
  hold_until_ready "$1" 20 2 "$log2"
  rss2=$(python3 "$peers/procstat.py" "$server_pid")
  wait "$hold_pid" || true
  kill "$first" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
  rm -f "$log1" "$log2"
  python3 - "$rss1" "$rss2" "$2" "$round" >>"$out" <<'PY'
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(json.dumps({"server": sys.argv[3], "round": int(sys.argv[4]),
                  "line": {"marginal_rss_kb_per_shell": (b["self"]["rss_kb"] - a["self"]["rss_kb"]) / 20}}))
PY
}

# Appends the server's CPU-seconds between two procstat samples as metric KEY.
record_cpu() { # name key before after
  python3 - "$1" "$2" "$3" "$4" "$round" >>"$out" <<'EOF'
import json, sys
name, key, before, after, rnd = sys.argv[1:]
b, a = json.loads(before), json.loads(after)
print(json.dumps({"server": name, "round": int(rnd),
                  "line": {key: round(a["self"]["cpu_s"] - b["self"]["cpu_s"], 2)}}))
EOF
}

run_one() { # name
  local port
  port=$(free_port)
  start_server "$1" "$port"
  local url=ws://127.0.0.1:$port/pty
  CMD="head -c ${mb}M /dev/zero | base64 -w0" "$peers/tty_bench.sh" "$server_pid" "$url" raw "$mb" 20 |
    sed "s/^/{\"server\": \"$1\", \"round\": $round, \"line\": /; s/\$/}/" >>"$out"
  marginal_per_shell "$url" "$1"
  # Line-buffered base64 (77-byte writes): PTY-bound for everyone, so CPU is what differs.
  local before after
  before=$(python3 "$peers/procstat.py" "$server_pid")
  node "$peers/ws_tty_bench.js" --url "$url" --proto raw --mode throughput --mb "$mb" >/dev/null
  after=$(python3 "$peers/procstat.py" "$server_pid")
  record_cpu "$1" line_buffered_cpu_s "$before" "$after"
  stop_server
}

# The floor serves one connection at a time and keeps no state worth measuring, so it
# gets the echo and the base64 -w0 throughput with its CPU-seconds, nothing else.
run_floor() {
  local port url before after tag
  port=$(free_port)
  start_server floor "$port"
  url=ws://127.0.0.1:$port/pty
  tag="{\"server\": \"floor\", \"round\": $round, \"line\": "
  node "$peers/ws_tty_bench.js" --url "$url" --proto raw --mode echo --n 500 | sed "s/^/$tag/; s/\$/}/" >>"$out"
  before=$(python3 "$peers/procstat.py" "$server_pid")
  node "$peers/ws_tty_bench.js" --url "$url" --proto raw --mode throughput --mb "$mb" \
    --cmd "head -c ${mb}M /dev/zero | base64 -w0" | sed "s/^/$tag/; s/\$/}/" >>"$out"
  after=$(python3 "$peers/procstat.py" "$server_pid")
  record_cpu floor server_cpu_s_during_throughput "$before" "$after"
  stop_server
}

for round in $(seq "$rounds"); do
  echo "round $round/$rounds" >&2
  run_one travik
  run_one reference
  run_floor
  raw=$(python3 "$peers/pty_raw_limit.py" "$mb" 'head -c MBM /dev/zero | base64 -w0')
  echo "{\"server\": \"raw\", \"round\": $round, \"line\": {\"raw\": \"$raw\"}}" >>"$out"
done

python3 - "$out" <<'EOF'
import json, re, statistics, sys
runs = {}
for text in open(sys.argv[1]):
    rec = json.loads(text)
    runs.setdefault(rec["server"], []).append(rec["line"])

def values(server, pick):
    out = []
    for line in runs.get(server, []):
        try:
            v = pick(line)
        except (KeyError, TypeError):
            continue
        if v is not None:
            out.append(v)
    return out

def med(server, pick):
    v = values(server, pick)
    return statistics.median(v) if v else float("nan")

idle = lambda l: l["idle"]["self"]["rss_kb"]
held = lambda l: l["with_conns"]["self"]["rss_kb"]
metrics = {
    "throughput_MBps (base64 -w0)": lambda l: l["MBps"] if l.get("mode") == "throughput" else None,
    "server_cpu_s (base64 -w0)": lambda l: l["server_cpu_s_during_throughput"],
    "server_cpu_s (line-buffered base64)": lambda l: l["line_buffered_cpu_s"],
    "echo_p50_ms": lambda l: l["echo_ms"]["p50"],
    "echo_p99_ms": lambda l: l["echo_ms"]["p99"],
    "connect_p50_ms": lambda l: l["connect_to_prompt_ms"]["p50"],
    "idle_rss_kb": idle,
    "rss_kb per shell, 20 more after 20 held": lambda l: l["marginal_rss_kb_per_shell"],
}
per_conn = {}
for server in ("travik", "reference"):
    idles = values(server, idle)
    helds = values(server, held)
    per = [(h - i) / 20 for h, i in zip(helds, idles)]
    per_conn[server] = statistics.median(per) if per else float("nan")
raws = [float(re.search(r"([0-9.]+) MB/s", l["raw"]).group(1)) for l in runs.get("raw", [])]
raw = statistics.median(raws) if raws else float("nan")

def cell(v):
    return f"{v:10.3f}" if v == v else f"{'-':>10}"

# ratio: travik / reference; /floor: travik / floor (the floor has no memory figures)
print(f"{'metric (median of ' + str(len(raws)) + ' rounds)':44} {'travik':>10} {'reference':>10} {'ratio':>7}"
      f" {'floor':>10} {'/floor':>7}")
for name, pick in metrics.items():
    a, b, f = med("travik", pick), med("reference", pick), med("floor", pick)
    print(f"{name:44} {a:10.3f} {b:10.3f} {a / b if b else float('nan'):7.2f} {cell(f)}"
          f" {f'{a / f:7.2f}' if f == f and f else '      -'}")
a, b = per_conn["travik"], per_conn["reference"]
print(f"{'rss_kb per connected shell':44} {a:10.1f} {b:10.1f} {a / b if b else float('nan'):7.2f}")
t = med("travik", metrics["throughput_MBps (base64 -w0)"])
print(f"raw PTY limit (base64 -w0): {raw:.1f} MB/s; travik reaches {t / raw * 100:.0f}% of it")
f = med("floor", metrics["throughput_MBps (base64 -w0)"])
r = med("reference", metrics["throughput_MBps (base64 -w0)"])
print(f"floor (base64 -w0): {f:.1f} MB/s, {f / r:.2f}x the reference (about the most any server reaches here)")
EOF
echo "runs: $out" >&2
