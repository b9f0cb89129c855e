#!/usr/bin/env bash
# The task supervisor side by side with s6 and supervisord (installed when missing), through the
# peers' sup_bench.sh: cold start of N tasks (daemon launch to every task having run its
# first instruction), idle memory of the supervisor without its tasks, the `list` round
# trip over the control socket; then `travik task list` against `travik version` in
# hyperfine runs (a daemon with 20 tasks answering), with the median ratio of their medians.
#
#   bench/supervisor.sh [RUNS]      RUNS per kind and size, default 3
#   PEERS=../shared/peers  OURS=build/src/travik  SIZES="20 100"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
PEERS=${PEERS:-$root/../shared/peers}
OURS=${OURS:-$root/build/src/travik}
SIZES=${SIZES:-20 100}
RUNS=${1:-3}
export OURS
# The peers are Debian packages (s6, supervisor), installed here when missing.
missing=()
command -v s6-svscan >/dev/null || missing+=(s6)
command -v supervisord >/dev/null || missing+=(supervisor)
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "supervisor.sh: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    { $SUDO apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2; }
fi
kinds=(ours s6)
command -v supervisord >/dev/null && kinds+=(supervisord)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# the system's python: a version manager's shim costs about a second a call, and field runs
# once per figure
PY=${PY:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3)}
export PY
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# field of the first JSON line holding key $2 in file $1 (the scripts print one object a line)
field() { grep -h "\"$2\"" "$1" | head -1 | "$PY" -c "import json,sys; d=json.loads(sys.stdin.readline()); print(eval(sys.argv[1]))" "$3"; }

for n in $SIZES; do
  for r in $(seq 1 "$RUNS"); do
    for k in "${kinds[@]}"; do  # interleaved, so that a noisy moment hits every kind
      bash "$PEERS/sup_bench.sh" "$k" "$n" > "$out/$k-$n-$r.txt" 2>&1 || echo "run $k $n $r failed" >&2
    done
  done
done

printf '%-12s %5s %14s %14s %16s %16s\n' kind tasks cold_all_ms idle_pss_kb list_p50_ms list_p99_ms
for n in $SIZES; do
  for k in "${kinds[@]}"; do
    cold=() pss=() p50=() p99=()
    for r in $(seq 1 "$RUNS"); do
      f=$out/$k-$n-$r.txt
      cold+=("$(field "$f" all_ms "d['all_ms']" 2>/dev/null || echo)")
      case $k in
        ours) pss+=("$(field "$f" idle "d['idle']['tree']['pss_kb']" 2>/dev/null || echo)");;
        s6) pss+=("$(field "$f" idle_svscan "d['idle_svscan']['tree']['pss_kb']" 2>/dev/null || echo)");;
        supervisord) pss+=("$(field "$f" idle "d['idle']['tree']['pss_kb']" 2>/dev/null || echo)");;
      esac
      p50+=("$(field "$f" p50_ms "d['p50_ms']" 2>/dev/null || echo)")
      p99+=("$(field "$f" p99_ms "d['p99_ms']" 2>/dev/null || echo)")
    done
    printf '%-12s %5s %14s %14s %16s %16s\n' "$k" "$n" \
      "$(printf '%s\n' "${cold[@]}" | grep . | median)" "$(printf '%s\n' "${pss[@]}" | grep . | median)" \
      "$(printf '%s\n' "${p50[@]}" | grep . | median)" "$(printf '%s\n' "${p99[@]}" | grep . | median)"
  done
done
echo "raw outputs of the last run of each: $out (removed at exit)"
for n in $SIZES; do for k in "${kinds[@]}"; do echo "== $k $n"; cat "$out/$k-$n-$RUNS.txt"; done; done

# `travik task list` as a whole command against `travik version`: RUNS hyperfine runs of
# both (each one run, so a noisy moment hits both), the median of their ratios.
d=$(mktemp -d)
HOME=$d TRAVIK_PROJECT_PATH=$d RUNS=$RUNS bash -c '
  printf "{\"postStartCommand\":{" > "$HOME/.devcontainer.json"
  for i in $(seq 1 20); do printf "\"t%d\":[\"sleep\",\"3600\"]%s" $i "$([ $i = 20 ] || echo ,)"; done >> "$HOME/.devcontainer.json"
  echo "}}" >> "$HOME/.devcontainer.json"
  "$OURS" daemon > "$HOME/daemon.out" 2>&1 & pid=$!
  for i in $(seq 1 100); do "$OURS" task list > /dev/null 2>&1 && break; sleep 0.05; done
  for r in $(seq 1 "$RUNS"); do
    hyperfine -N --warmup 10 --runs 200 --export-json "$HOME/hf-$r.json" "$OURS task list" "$OURS version" > /dev/null 2>&1
  done
  kill -TERM $pid; wait $pid
  "$PY" -c "
import json, statistics, sys
rows = []
for f in sys.argv[1:]:
    r = {x[\"command\"].split()[-1]: x[\"median\"] * 1e3 for x in json.load(open(f))[\"results\"]}
    rows.append((r[\"list\"], r[\"version\"], r[\"list\"] / r[\"version\"]))
    print(\"run: task list %.2f ms, version %.2f ms, ratio %.2f\" % rows[-1])
print(\"median of %d runs: task list %.2f ms, version %.2f ms, ratio %.2f (target <= 1.5)\" % (
    len(rows), *(statistics.median(c) for c in zip(*rows))))
" "$HOME"/hf-*.json'
rm -rf "$d"
