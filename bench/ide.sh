#!/usr/bin/env bash
# `travik ide` from start to the exec of code-server (a static program that exits at
# once, /bin/true when no C compiler is at hand; found on PATH, no Self-API
# configuration) against `travik version`,
# side by side in one hyperfine run. Prints both medians and their ratio.
#   bench/ide.sh [path/to/travik]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/src/travik}")
runs=${RUNS:-300}
for p in /usr/local/bin/code-server /usr/bin/code-server; do
  if [ -e "$p" ]; then echo "a code-server is installed at $p; the benchmark needs none there" >&2; exit 1; fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/home" "$scratch/project"
if ! printf 'int main(void) { return 0; }\n' | cc -static -O2 -x c -o "$scratch/bin/code-server" - 2>/dev/null; then
  cp /bin/true "$scratch/bin/code-server"
fi
export PATH="$scratch/bin:$PATH" HOME="$scratch/home" TRAVIK_PROJECT_PATH="$scratch/project"
unset TRAVIK_API_URL TRAVIK_SANDBOX_ID TRAVIK_SANDBOX_TOKEN
hyperfine -N --warmup 50 --runs "$runs" --export-json "$scratch/ide.json" \
  "$bin version" "$bin ide" "$scratch/bin/code-server" >/dev/null
python3 - "$scratch/ide.json" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))['results']
med = {r['command'].split()[-1].split('/')[-1]: statistics.median(r['times']) for r in d}
v, i, t = med['version'], med['ide'], med['code-server']
print(f"travik version {v*1e3:.3f} ms, travik ide (incl. exec of code-server) {i*1e3:.3f} ms, "
      f"code-server alone {t*1e3:.3f} ms")
print(f"ide/version {i/v:.2f}; (ide - code-server alone)/version {(i-t)/v:.2f}")
PY
