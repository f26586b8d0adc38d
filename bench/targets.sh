#!/usr/bin/env bash
# The figures the start-up, memory and rare-query targets are judged on, each beside its
# floor in the same run: the packaged server's start and exit, and its answers to
# `initialize` and `tools/list` read from a file, beside an empty static program (hyperfine,
# both commands in one invocation, and callgrind's instruction counts); the peak memory of 32
# maximal `list_messages` at once with every CPU and restricted to two, each of ten runs; a
# rare query through the client on the million-message store. Prints the figures as markdown.
#
# Usage: bench/targets.sh [build-dir]      (default: build-bench, configured as Release)
# The million-message store is the one bench/run.sh writes (seed 1); it is written when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
runs=${HF_RUNS:-200}
results=$build/bench-results/targets
store=$build/bench-stores/1000000
mkdir -p "$results"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target tandrel-server-packaged tandrel-demo-store tandrel-mcp-driver \
  tandrel-noop-static -j"$(nproc)" >/dev/null
packaged=$build/bundle/bin/tandrel-server
noop=$build/bench/tandrel-noop-static
driver=$build/tandrel-mcp-driver
if [ ! -f "$store/messages.db" ]; then
  timeout 600 "$build/tandrel-demo-store" --out "$store" --messages 1000000 --seed 1 >/dev/null
fi
# The bootstrap is skipped so that the server starts the same work on every machine.
export WHATSAPP_SKIP_BOOTSTRAP=1 WHATSAPP_DB_DIR=$store

requests=$results/initialize-tools-list.jsonl
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' >"$requests"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# hyperfine: median / fastest in ms of each command, the empty program first, both in one
# invocation. Start and exit runs without a shell (hyperfine gives the null device as input);
# reading a file needs the shell's redirection, whose own start hyperfine measures and takes off.
side_by_side() {  # label, file name, input or "", commands...
  local label=$1 name=$2 input=$3
  shift 3
  local cmds=() shell=(-N)
  if [ -n "$input" ]; then
    shell=()
    for c in "$@"; do cmds+=("$c < $input"); done
  else
    cmds=("$@")
  fi
  timeout 900 hyperfine "${shell[@]}" --warmup 10 --runs "$runs" \
    --export-json "$results/hf-$name.json" -- "${cmds[@]}" >/dev/null 2>>"$results/hyperfine.txt"
  node -e '
    const r = require(process.argv[1]).results;
    const ms = (s) => (s * 1000).toFixed(2);
    const cells = r.map((x) => `${ms(x.median)} / ${ms(x.min)} ms`);
    const ratio = (r[1].median / r[0].median).toFixed(2);
    console.log(`| ${process.argv[2]} | ${cells[1]} | ${cells[0]} | ${ratio} × |`);
  ' "$PWD/$results/hf-$name.json" "$label"
}
instructions() {  # input, command
  timeout 300 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$2" <"$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p'
}

echo "| hyperfine, median / fastest | packaged server | empty static program | ratio of medians |"
echo "|---|---:|---:|---:|"
side_by_side "start and exit" start-exit "" "$noop" "$packaged"
side_by_side "initialize and tools/list from a file" from-file "$requests" "$noop" "$packaged"
echo
echo "| callgrind, instructions | packaged server | empty static program |"
echo "|---|---:|---:|"
echo "| start and exit | $(instructions /dev/null "$packaged") | $(instructions /dev/null "$noop") |"
echo "| initialize and tools/list from a file | $(instructions "$requests" "$packaged") | $(instructions "$requests" "$noop") |"
echo

# Peak RSS of the whole server while 32 calls each ask for the whole store: the target holds
# for every run, so each run is printed beside the median (MEMORY_RUNS, default 10).
memory_runs=${MEMORY_RUNS:-10}
maximal() {  # label, cpu list or "all"
  local peaks=()
  for i in $(seq "$memory_runs"); do
    local pin=()
    [ "$2" != all ] && pin=(taskset -c "$2")
    timeout 600 "$driver" --end close --concurrent 32 --timeout 300 \
      --call list_messages '{"limit": 100000000, "include_context": false}' -- \
      "${pin[@]}" /usr/bin/time -v -o "$results/time-maximal-$i.txt" "$packaged" \
      2>>"$results/maximal.txt"
    peaks+=("$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/time-maximal-$i.txt")")
  done
  local runs
  runs=$(printf '%s\n' "${peaks[@]}" | awk '{ printf "%s%.0f", (NR > 1 ? ", " : ""), $1 / 1024 }')
  printf '%s\n' "${peaks[@]}" | sort -n | awk -v l="$1" -v runs="$runs" '
    { v[NR] = $1 }
    END {
      median = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "| %s | %.1f MiB | %.1f MiB | %s |\n", l, median / 1024, v[NR] / 1024, runs
    }'
}
echo "| 32 maximal list_messages at once | peak RSS, median | highest | every run, MiB |"
echo "|---|---:|---:|---|"
maximal "all $(nproc) CPUs" all
maximal "two CPUs (taskset -c 0,1)" 0,1
echo

# The call alone, from its request to its answer, in a session that has listed the tools.
timeout 600 "$driver" --repeat 20 --json --call list_messages '{"query": "luigi"}' -- "$packaged" \
  >"$results/rare.json"
node -e '
  const c = require(process.argv[1]).call_alone;
  console.log(`Rare query (list_messages, query "luigi") on the 1M store through the client: median ${c.median_ms.toFixed(2)} ms, fastest ${c.min_ms.toFixed(2)} ms (${c.runs} sessions).`);
' "$PWD/$results/rare.json"
