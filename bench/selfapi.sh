#!/usr/bin/env bash
# `travik me` from the disk cache against `travik version`, and `travik me` with an empty
# cache against `curl -s` sending the same request with the same headers to the stand-in
# platform on loopback. Prints medians and ratios.
#   bench/selfapi.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/src/travik
runs=${RUNS:-200}

work=$(mktemp -d)
mkfifo "$work/url"
"$build/tools/travik-standin-platform" --token travik_sbx_bench --sandbox-id sbx_bench >"$work/url" &
standin=$!
trap 'kill $standin 2>/dev/null; wait $standin 2>/dev/null; rm -rf "$work"' EXIT
read -r url <"$work/url"

export TRAVIK_API_URL="$url" TRAVIK_SANDBOX_ID=sbx_bench TRAVIK_SANDBOX_TOKEN=travik_sbx_bench TMPDIR="$work"
cache="$work/travik-cli-sbx_bench.identity.json"
ua="travik-cli/$("$bin" version | awk '{print $3}')"

"$bin" me >/dev/null  # fills the cache
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/cached.json" \
  "$bin me" "$bin version" >/dev/null

hyperfine -N --warmup 20 --runs "$runs" --prepare "rm -f $cache" --export-json "$work/empty.json" \
  "$bin me" \
  "curl -s -H 'Authorization: Bearer travik_sbx_bench' -H 'Accept: application/json' -H 'User-Agent: $ua' $url/sandbox-self/me" \
  >/dev/null

python3 - "$work" <<'PY'
import json, statistics, sys
w = sys.argv[1]
def med(f):
    return [(r['command'], statistics.median(r['times'])) for r in json.load(open(f"{w}/{f}"))['results']]
(a, ta), (b, tb) = med('cached.json')
print(f"me (disk cache) {ta*1e3:.3f} ms vs version {tb*1e3:.3f} ms: ratio {ta/tb:.2f}")
(a, ta), (b, tb) = med('empty.json')
print(f"me (empty cache) {ta*1e3:.3f} ms vs curl -s {tb*1e3:.3f} ms: ratio {ta/tb:.2f}")
PY
