#!/usr/bin/env bash
# Cold start of `travik version` against /bin/true, side by side in one hyperfine run,
# and the size of the stripped static binary.
#   bench/coldstart.sh [path/to/travik]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/travik}
runs=${RUNS:-300}
hyperfine -N --warmup 50 --runs "$runs" --export-json /tmp/travik-coldstart.json \
  "$bin version" "/bin/true" >/dev/null
python3 - <<'PY'
import json, statistics
d = json.load(open('/tmp/travik-coldstart.json'))['results']
med = {r['command']: statistics.median(r['times']) for r in d}
t, tr = [med[k] for k in med if 'travik' in k][0], med['/bin/true']
print(f"travik version median {t*1e3:.3f} ms, /bin/true median {tr*1e3:.3f} ms, ratio {t/tr:.2f}")
PY
tmp=$(mktemp)
strip -o "$tmp" "$bin"
awk -v s="$(stat -c %s "$tmp")" 'BEGIN { printf "stripped size: %d bytes (%.2f MiB)\n", s, s / 1048576 }'
rm -f "$tmp"
