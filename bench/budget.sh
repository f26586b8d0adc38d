#!/usr/bin/env bash
# The figures of the read budget shared by the running store calls, for one Release build:
# the server's peak memory under 32 concurrent maximal list_messages calls (as bench/run.sh
# runs them), the time from spawn to the answer of a default list_messages, and
# list_messages with defaults in process beside its fresh-connection floor. Run it on two
# builds with the same store to compare them; it writes nothing into either build.
#
# Usage: bench/budget.sh BUILD-DIR STORE-DIR [RUNS]
#   STORE-DIR holds messages.db (for example build-bench/bench-stores/1000000); RUNS is the
#   number of peak-memory runs per case (default 5) and of benchmark repetitions.
set -euo pipefail
build=${1:?usage: bench/budget.sh BUILD-DIR STORE-DIR [RUNS]}
store=${2:?usage: bench/budget.sh BUILD-DIR STORE-DIR [RUNS]}
runs=${3:-5}
server=$build/tandrel-server
driver=$build/tandrel-mcp-driver
[ -f "$store/messages.db" ] || { echo "no messages.db in $store" >&2; exit 1; }
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  { echo "$build is not a Release build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WHATSAPP_DB_DIR=$store

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Peak resident memory of the server (MiB) under 32 concurrent calls with these arguments;
# the driver's summary of the answers of the last run is printed beside it.
concurrent_peak() {  # name, arguments of list_messages
  local i
  for i in $(seq "$runs"); do
    timeout 600 "$driver" --end close --concurrent 32 --timeout 300 --call list_messages "$2" \
      -- /usr/bin/time -v -o "$work/time-$1-$i.txt" "$server" 2>"$work/summary-$1.txt"
  done
  local peaks
  peaks=$(for i in $(seq "$runs"); do
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-$1-$i.txt"
  done)
  printf '%s: peak RSS median %s MiB (of %s runs: %s KiB); last run: %s\n' "$1" \
    "$(echo "$peaks" | median | awk '{ printf "%.0f", $1 / 1024 }')" "$runs" \
    "$(echo "$peaks" | tr '\n' ' ' | sed 's/ $//')" "$(tr '\n' ' ' <"$work/summary-$1.txt")"
}

echo "build: $build; store: $store; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
concurrent_peak 32-maximal '{"limit": 100000000, "include_context": false}'
concurrent_peak 32-maximal-context '{"limit": 100000000}'

timeout 600 "$driver" --repeat 20 --json --call list_messages '{}' -- "$server" \
  >"$work/driver.json"
node -e '
  const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const c = d.call;
  console.log(`spawn to list_messages (defaults) answered: median ${c.median_ms.toFixed(1)} ms, fastest ${c.min_ms.toFixed(1)} ms (${c.runs} starts)`);
' "$work/driver.json"

# tandrel-bench wants a directory of stores named by their message count.
n=$(sqlite3 -readonly "$store/messages.db" 'SELECT count(*) FROM messages')
mkdir -p "$work/stores"
ln -s "$(cd "$store" && pwd)" "$work/stores/$n"
timeout 1800 "$build/tandrel-bench" --stores "$work/stores" \
  --benchmark_filter="^((store|fresh|floor)/list_messages/no_filter/|connection/)" \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.err" ||
  { cat "$work/bench.err" >&2; exit 1; }
node -e '
  const b = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).benchmarks;
  const pick = (stat) => b.filter((x) => x.aggregate_name === stat);
  const fastest = Object.fromEntries(pick("min").map((x) => [x.run_name, x.real_time]));
  const median = Object.fromEntries(pick("median").map((x) => [x.run_name, x.real_time]));
  for (const name of Object.keys(fastest))
    console.log(`${name}: fastest ${fastest[name].toFixed(0)} µs, median ${median[name].toFixed(0)} µs`);
  const op = Object.keys(fastest).find((k) => k.startsWith("store/"));
  const fresh = Object.keys(fastest).find((k) => k.startsWith("fresh/"));
  console.log(`× fresh-connection floor (fastest): ${(fastest[op] / fastest[fresh]).toFixed(2)}`);
' "$work/bench.json"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
