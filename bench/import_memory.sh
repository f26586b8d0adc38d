#!/usr/bin/env bash
# Peak memory of an import whose messages are as large as the app writes them: 700 messages of
# 250,000 bytes and 4,096 of 257 KiB (the largest message the reader takes), each into an
# empty store, through `tandrel-link import` and through the pairing page's upload inside a
# running bridge (whose peak then holds its own start-up too).
#
# Usage: bench/import_memory.sh [build-dir]      (default build-bench, configured as Release)
# Exports, stores and results stay in the build directory; the 4,096 need about 5 GB of disk.
# Environment: IMPORT_MEMORY_CASES, the cases to run (default "x700 x4096").
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
work=$build/import-memory
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target tandrel-link tandrel-export-gen -j"$(nproc)"
link=$(cd "$build/tandrel-relay" && pwd)/tandrel-link

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cases=${IMPORT_MEMORY_CASES:-x700 x4096}
case " $cases " in *" x700 "*)
  "$build/tandrel-export-gen" --out "$work/x700" --files 1 --messages 700 --message-bytes 250000 --seed 4 ;;
esac
case " $cases " in *" x4096 "*)
  "$build/tandrel-export-gen" --out "$work/x4096" --files 1 --messages 4096 --message-bytes 263168 --seed 5 ;;
esac
sync

peak_of() {  # pid: the largest resident set the process has had, in KiB
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$1/status"
}

bridge_pid=
stop_bridge() {
  if [ -n "$bridge_pid" ]; then
    kill "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
    bridge_pid=
  fi
}
trap stop_bridge EXIT

for case in $cases; do
  file=$(ls "$work/$case"/*.txt)
  echo "== $case: $(du -h "$file" | cut -f1)"

  store=$work/store-$case-command
  /usr/bin/time -v -o "$work/time-$case.txt" env WHATSAPP_DB_DIR="$store" TZ=Europe/Berlin \
    "$link" import "$file"
  awk '/Maximum resident/ { printf "command: peak RSS %.1f MiB\n", $NF / 1024 }
       /Elapsed/ { print "command: " $0 }' "$work/time-$case.txt"
  rm -rf "$store"

  # The bridge as a person runs it, on a store of its own; the upload is the page's form.
  root=$work/bridge-$case
  mkdir -p "$root/home"
  WHATSAPP_DB_DIR=$root/store HOME=$root/home XDG_DATA_HOME=$root/data \
    XDG_CONFIG_HOME=$root/config TZ=Europe/Berlin "$link" >"$root/bridge.log" 2>&1 &
  bridge_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$root/store/runtime.json" ] && break
    sleep 0.1
  done
  port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$root/store/runtime.json")
  base=http://127.0.0.1:$port
  token=$(curl -sf "$base/pair" | sed -n 's/.*name="token" value="\([0-9a-f]*\)".*/\1/p' | head -1)
  before=$(peak_of "$bridge_pid")
  start=$(date +%s.%N)
  curl -sf -o "$root/answer.html" -H "Origin: $base" -F "token=$token" -F "files=@$file" \
    "$base/pair/import"
  end=$(date +%s.%N)
  after=$(peak_of "$bridge_pid")
  grep -o '<li class="[a-z]*">[^<]*' "$root/answer.html" | sed 's/<li class="\([a-z]*\)">/page: \1: /; s/&quot;/"/g' |
    cut -c1-160
  awk -v b="$before" -v a="$after" -v s="$start" -v e="$end" 'BEGIN {
    printf "page: upload and import %.1f s; bridge peak RSS %.1f MiB (%.1f MiB before the upload)\n",
      e - s, a / 1024, b / 1024 }'
  stop_bridge
  rm -rf "$root"
done
