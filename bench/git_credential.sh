#!/usr/bin/env bash
# The credential helper's costs, medians and ratios from one hyperfine run each:
#   1. `travik git-credential erase < /dev/null` against `travik version` (nothing but
#      start-up and draining standard input);
#   2. `travik git-credential get < request` against the stand-in platform on loopback,
#      and `git credential fill` end to end with only travik as helper (absolute figures);
#   3. with the peers folder (PEERS, default ../shared/peers beside the repository) and its
#      stub on loopback: travik next to the static C floor helper and git's own `store`
#      helper: first in interleaved rounds (bench/cred_interleaved.py), then through the
#      peers' cred_bench.sh (ours-startup / floor-startup and ours-fill / store-fill;
#      CRED_BENCH=0 skips it).
#   bench/git_credential.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(pwd)/$build/src/travik
runs=${RUNS:-200}
peers=${PEERS:-$(pwd)/../shared/peers}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/url"
"$build/tools/travik-standin-platform" --token travik_sbx_bench --sandbox-id sbx_bench >"$work/url" &
pids+=($!)
read -r url <"$work/url"
curl -s -X POST -d '{"credentials":{"git.example.com":{"username":"x-access-token","password":"ghs_bench",
  "host":"git.example.com","protocol":"https","expiresAt":"2030-01-01T00:00:00Z"}}}' "$url/_standin/state" >/dev/null

export TRAVIK_API_URL="$url" TRAVIK_SANDBOX_ID=sbx_bench TRAVIK_SANDBOX_TOKEN=travik_sbx_bench TMPDIR="$work"
export GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 HOME="$work"
printf 'protocol=https\nhost=git.example.com\npath=o/r.git\n\n' >"$work/req"

# hyperfine gives each command /dev/null as standard input.
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/erase.json" \
  "$bin git-credential erase" "$bin version" >/dev/null
hyperfine --warmup 20 --runs "$runs" --export-json "$work/get.json" \
  "$bin git-credential get < $work/req > /dev/null" \
  "git -c credential.helper= -c credential.helper='!$bin git-credential' credential fill < $work/req > /dev/null" \
  >/dev/null

python3 - "$work" <<'PY'
import json, statistics, sys
w = sys.argv[1]
def med(f):
    return [statistics.median(r['times']) for r in json.load(open(f"{w}/{f}"))['results']]
erase, version = med('erase.json')
print(f"erase {erase*1e3:.2f} ms vs version {version*1e3:.2f} ms: ratio {erase/version:.2f} (target <= 1.10)")
get, fill = med('get.json')
print(f"get against the stand-in platform {get*1e3:.2f} ms; git credential fill through travik {fill*1e3:.2f} ms")
PY

if [ ! -x "$peers/cred_bench.sh" ]; then
  echo "peers folder not found at $peers (set PEERS): skipping the side-by-side run"
  exit 0
fi
# The peers' stub answers any bearer token, so the floor helper and travik ask the same server.
port=${CRED_PORT:-28181}
python3 "$peers/cred_api_stub.py" "$port" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
# Interleaved rounds first: on a shared machine the load drifts between hyperfine's
# back-to-back blocks, and alternating the commands hits each pair alike.
gcc -O2 -static -o "$work/floor" "$peers/cred_helper_floor.c"
printf 'https://x-access-token:ghs_store@git.example.com\n' >"$work/store"
chmod 600 "$work/store"
export CRED_PORT="$port"
TRAVIK_API_URL="http://127.0.0.1:$port" python3 bench/cred_interleaved.py "$runs" \
  floor-get "$work/floor get < $work/req" ours-get "$bin git-credential get < $work/req"
TRAVIK_API_URL="http://127.0.0.1:$port" python3 bench/cred_interleaved.py "$runs" \
  store-fill "git -c credential.helper= -c credential.helper='store --file=$work/store' credential fill < $work/req" \
  ours-fill "git -c credential.helper= -c credential.helper='!$bin git-credential' credential fill < $work/req"
python3 bench/cred_interleaved.py "$runs" version "$bin version" erase "$bin git-credential erase"
[ "${CRED_BENCH:-1}" = 0 ] && exit 0
(
  cd "$work"
  OUT="$work/peers.json" OURS="$bin" TRAVIK_API_URL="http://127.0.0.1:$port" CRED_PORT="$port" \
    CRED_API="http://127.0.0.1:$port" "$peers/cred_bench.sh" "$runs"
)
python3 - "$work/peers.json" <<'PY'
import json, statistics, sys
m = {}
for r in json.load(open(sys.argv[1]))['results']:
    m[r['command']] = statistics.median(r['times'])
def ratio(a, b, target):
    print(f"{a} / {b}: {m[a]*1e3:.2f} / {m[b]*1e3:.2f} ms = {m[a]/m[b]:.2f} (target {target})")
ratio('ours-startup', 'floor-startup', '<= 1.30')
ratio('ours-fill', 'store-fill', '<= 1.00')
ratio('ours-fill', 'floor-fill', 'for reference')
PY
