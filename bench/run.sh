#!/usr/bin/env bash
# Regenerates the benchmark stores, runs every benchmark and writes the results table into
# bench/README.md, with the machine it ran on.
#
# Usage: bench/run.sh [build-dir]          (default: build-bench, configured as Release)
#
# Environment: BENCH_SIZES (default "10000 100000 1000000"), BENCH_REPETITIONS (default 7),
# BENCH_SEED (default 1). The stores and raw results stay in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${1:-build-bench}
sizes=(${BENCH_SIZES:-10000 100000 1000000})
repetitions=${BENCH_REPETITIONS:-7}
seed=${BENCH_SEED:-1}
stores=$build/bench-stores
results=$build/bench-results
largest=${sizes[${#sizes[@]} - 1]}

step() { printf '\n== %s\n' "$*"; }

step "Building (Release) in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  echo "$build is not a Release build; benchmarks need one" >&2
  exit 1
fi
cmake --build "$build" --target tandrel-server-dev tandrel-server-packaged tandrel-demo-store tandrel-bench \
  tandrel-mcp-driver tandrel-noop-static tandrel-noop-server-libs -j"$(nproc)"

server=$build/tandrel-server
# The self-contained executable that ships, beside the development build; its bootstrap is
# skipped so that both start the same work.
packaged=$build/bundle/bin/tandrel-server
driver=$build/tandrel-mcp-driver
reference=(node "$root/bench/sdk_reference_server.mjs")
if [ ! -d e2e/node_modules/@modelcontextprotocol/sdk ]; then
  echo "the reference server needs the end-to-end tests' packages: (cd e2e && npm ci)" >&2
  exit 1
fi

rm -rf "$results"
mkdir -p "$stores" "$results"

step "Machine"
load1=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load1" 'BEGIN { exit !(l > 0.5) }'; then
  echo "note: load average $load1 before starting; other work on the machine makes the figures noisy" >&2
fi
{
  echo "cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n1)"
  echo "cores=$(nproc)"
  echo "memory=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "kernel=$(uname -r)"
  echo "sqlite=$(sqlite3 --version | cut -d' ' -f1)"
  echo "node=$(node --version)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date=$(date -u +%Y-%m-%d)"
  echo "seed=$seed"
  echo "repetitions=$repetitions"
} | tee "$results/machine.txt"

step "Stores"
for n in "${sizes[@]}"; do
  rm -rf "${stores:?}/$n"
  timeout 600 "$build/tandrel-demo-store" --out "$stores/$n" --messages "$n" --seed "$seed" |
    tee -a "$results/stores.txt"
done

step "In-process benchmarks ($repetitions repetitions each)"
timeout 3600 "$build/tandrel-bench" --stores "$stores" \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_out="$results/bench.json" --benchmark_out_format=json

step "Whole process: spawn to answers"
export WHATSAPP_DB_DIR=$stores/$largest
hf() {  # name, command...
  local name=$1
  shift
  timeout 900 hyperfine -N --warmup 5 --runs "${HF_RUNS:-100}" --export-json "$results/hf-$name.json" \
    -- "$*"
}
hf noop-static "$build/bench/tandrel-noop-static"
hf noop-server-libs "$build/bench/tandrel-noop-server-libs"
hf server-initialize "$driver --until initialize -- $server"
hf server-tools-list "$driver --until tools/list -- $server"
# Start and exit with nothing to do: standard input is the null device, so each server
# reads its end at once.
hf server-start-exit "$server"
WHATSAPP_SKIP_BOOTSTRAP=1 hf packaged-start-exit "$packaged"
WHATSAPP_SKIP_BOOTSTRAP=1 hf packaged-tools-list "$driver --until tools/list -- $packaged"
# Instructions to start and exit, which other work on the machine does not change: callgrind
# counts them, when valgrind is installed.
if command -v valgrind >/dev/null; then
  instructions() {  # name, command...
    local name=$1
    shift
    timeout 300 valgrind --tool=callgrind --callgrind-out-file="$results/callgrind-$name.out" "$@" \
      </dev/null 2>&1 | sed -n 's/.*Collected : //p' >"$results/instructions-$name.txt"
  }
  instructions noop-static "$build/bench/tandrel-noop-static"
  instructions server-start-exit "$server"
  WHATSAPP_SKIP_BOOTSTRAP=1 instructions packaged-start-exit "$packaged"
fi
HF_RUNS=20 hf reference-initialize "$driver --until initialize -- ${reference[*]}"
HF_RUNS=20 hf reference-tools-list "$driver --until tools/list -- ${reference[*]}"

# The driver's own clock: from the spawn to each answer, without the driver's start-up or
# the server's end.
timeout 600 "$driver" --repeat 100 --json -- "$server" >"$results/driver-server.json"
timeout 600 "$driver" --repeat 20 --json --call list_messages '{}' -- "$server" \
  >"$results/driver-server-list-messages.json"
timeout 600 "$driver" --repeat 20 --json -- "${reference[@]}" >"$results/driver-reference.json"
WHATSAPP_SKIP_BOOTSTRAP=1 timeout 600 "$driver" --repeat 100 --json -- "$packaged" \
  >"$results/driver-packaged.json"

step "Whole process: peak resident memory"
peak() {  # name, driver arguments...
  local name=$1
  shift
  for i in 1 2 3 4 5; do
    timeout 600 "$driver" --end close "$@" -- /usr/bin/time -v -o "$results/time-$name-$i.txt" \
      "${command[@]}"
  done
}
command=("$server")
peak server-tools-list
command=(env WHATSAPP_SKIP_BOOTSTRAP=1 "$packaged")
peak packaged-tools-list
peak server-list-messages --call list_messages '{}'
peak server-list-messages-scan --call list_messages '{"query": "luigi"}'
command=("${reference[@]}")
peak reference-tools-list

step "Search indexes: the same operations on stores without them, and what they cost the bridge"
# Stores as written before the trigram indexes existed (the same seed, so the same rows), the
# operations whose statements use the indexes run on them, and the bridge adding the indexes
# to the largest one and inserting sent messages before and after (on a copy).
cmake --build "$build" --target tandrel-index-bench -j"$(nproc)"
for n in "${sizes[@]}"; do
  rm -rf "${stores:?}/without-index/$n"
  timeout 600 "$build/tandrel-demo-store" --out "$stores/without-index/$n" --messages "$n" \
    --seed "$seed" --without-search-index | tee -a "$results/stores-without-index.txt"
done
du -b "$stores"/*/messages.db "$stores"/without-index/*/messages.db >"$results/store-sizes.txt"
timeout 3600 "$build/tandrel-bench" --stores "$stores/without-index" \
  --benchmark_filter='^store/(list_messages|search_contacts|get_sender_name|get_last_interaction)' \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_out="$results/bench-without-index.json" --benchmark_out_format=json
for n in "${sizes[@]}"; do
  timeout 900 "$build/tandrel-index-bench" --store "$stores/without-index/$n" --inserts 100 \
    | tee "$results/index-bench-$n.json"
done

step "Whole process: peak memory of 32 concurrent maximal calls"
# Each call asks for the whole largest store at once; every one must end as the tool error
# that asks for a narrower call, and the server's memory must stay a small multiple of the
# result limit per call. The driver's summary of the answers goes to maximal-*.txt.
command=("$server")
maximal() {  # name, arguments of list_messages
  local name=$1
  peak "$name" --concurrent 32 --timeout 300 --call list_messages "$2" 2>>"$results/maximal-$name.txt"
}
maximal server-32-maximal '{"limit": 100000000, "include_context": false}'
maximal server-32-maximal-context '{"limit": 100000000}'

echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine.txt"

step "Writing bench/README.md"
node bench/table.mjs "$results" bench/README.md
echo "Done: bench/README.md"
