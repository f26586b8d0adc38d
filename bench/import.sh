#!/usr/bin/env bash
# The import of chat exports: a 40,000-message export (the most the phone app writes
# without media) into an empty store, and a million messages (25 such exports) in one run;
# wall time, rate and peak memory of the whole `tandrel-link import` process, then the
# store operations on the imported store. Before that, one export of a million messages:
# the reader alone (--dry-run) beside whatsapp-chat-parser's parseString (bench/package.json,
# `npm ci` in bench/ first), then its whole import into an empty store beside the engine's
# own bulk insert of the same rows.
#
# Usage: bench/import.sh [build-dir]      (default build-bench, configured as Release)
# Environment: BENCH_REPETITIONS (default 5). Exports, stores and results stay in the
# build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
repetitions=${BENCH_REPETITIONS:-5}
work=$build/import-bench
results=$work/results

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  { echo "$build is not a Release build; benchmarks need one" >&2; exit 1; }
cmake --build "$build" --target tandrel-link tandrel-export-gen tandrel-bench tandrel-demo-store -j"$(nproc)"
link=$build/tandrel-relay/tandrel-link

rm -rf "$work"
mkdir -p "$work" "$results"
"$build/tandrel-export-gen" --out "$work/exports-40k" --files 1 --messages 40000 --seed 1
one=$(ls "$work"/exports-40k/*.txt)
echo "40k export: $(du -h "$one" | cut -f1)"
# Written data still on its way to the disk would be timed with what comes next.
sync

import() {  # store, files...
  local store=$1
  shift
  WHATSAPP_DB_DIR=$store TZ=Europe/Berlin "$link" import "$@"
}
export -f import
export link

"$build/tandrel-export-gen" --out "$work/export-1m" --files 1 --messages 1000000 --seed 2
million=$(ls "$work"/export-1m/*.txt)
echo "1M export in one file: $(du -h "$million" | cut -f1)"
sync

echo
echo "== the reader alone on the million, beside whatsapp-chat-parser ($repetitions runs)"
mkdir -p "$work/no-store"
hyperfine --runs "$repetitions" --warmup 1 --export-json "$results/reader-1m.json" \
  "WHATSAPP_DB_DIR='$work/no-store' TZ=Europe/Berlin '$link' import --dry-run '$million'" \
  "node bench/parse_reference.mjs '$million'"
node bench/parse_reference.mjs "$million" | tee -a "$results/summary.txt"
/usr/bin/time -f "reader, 1M: peak RSS %M KB" env WHATSAPP_DB_DIR="$work/no-store" TZ=Europe/Berlin \
  "$link" import --dry-run "$million" 2>&1 >/dev/null | tee -a "$results/summary.txt"

echo
echo "== the million in one file into an empty store, and the engine's floor for its rows"
rm -rf "$work/store-one-1m"
/usr/bin/time -f "import, 1M in one file: %e s, %U s user, %S s system, peak RSS %M KB" \
  env WHATSAPP_DB_DIR="$work/store-one-1m" TZ=Europe/Berlin "$link" import "$million" 2>&1 >/dev/null |
  tee -a "$results/summary.txt"
# The floor: the same rows, copied into an empty store with the same schema in one transaction,
# the search index filled in one statement without its merging (as the import does), the holds
# copied, committed.
rm -rf "$work/floor"
mkdir -p "$work/floor"
sqlite3 "$work/floor/messages.db" <schema/messages.sql
sqlite3 "$work/floor/messages.db" 'PRAGMA journal_mode=WAL' >/dev/null
sync
/usr/bin/time -f "floor, 1M: %e s, %U s user, %S s system, peak RSS %M KB" sqlite3 "$work/floor/messages.db" <<SQL 2>&1 |
ATTACH '$work/store-one-1m/messages.db' AS src;
PRAGMA cache_size = -4096;
BEGIN;
DROP TRIGGER messages_fts_insert;
INSERT INTO messages SELECT * FROM src.messages ORDER BY rowid;
INSERT INTO import_holds SELECT * FROM src.import_holds;
INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 0);
INSERT INTO messages_fts (rowid, content) SELECT rowid, content FROM messages;
INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 4);
COMMIT;
SQL
  tee -a "$results/summary.txt"
rm -rf "$work/floor" "$work/store-one-1m"

echo
echo "== 40,000 messages into an empty store ($repetitions runs)"
hyperfine --runs "$repetitions" --warmup 1 --export-json "$results/import-40k.json" \
  --prepare "rm -rf '$work/store-40k'; sync" \
  "WHATSAPP_DB_DIR='$work/store-40k' TZ=Europe/Berlin '$link' import '$one'"

"$build/tandrel-export-gen" --out "$work/exports-1m" --files 25 --messages 40000 --seed 2
echo "1M exports: $(du -sh "$work/exports-1m" | cut -f1)"
sync

echo
echo "== peak memory and rate"
for case in 40k 1m; do
  store=$work/store-$case
  rm -rf "$store"
  sync
  # The million goes into a small demo history, whose chats the store operations below ask
  # for by their IDs.
  if [ "$case" = 1m ]; then
    "$build/tandrel-demo-store" --out "$store" --messages 10000 --seed 1 >/dev/null
  fi
  /usr/bin/time -v -o "$results/time-$case.txt" bash -c \
    "WHATSAPP_DB_DIR='$store' TZ=Europe/Berlin '$link' import \"\$@\" >'$results/lines-$case.txt'" _ \
    "$work"/exports-"$case"/*.txt
  secs=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$results/time-$case.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/time-$case.txt")
  msgs=$(sqlite3 "$store/messages.db" "SELECT count(*) FROM messages WHERE id LIKE 'imp-%'")
  awk -v c="$case" -v s="$secs" -v r="$rss" -v m="$msgs" \
    'BEGIN { printf "%s: %d messages in %.2f s = %.0f messages/s, peak RSS %.1f MiB\n", c, m, s, m / s, r / 1024 }' |
    tee -a "$results/summary.txt"
done

echo
echo "== the engine's own floor: the 40k rows copied in one statement into an empty store"
rm -rf "$work/floor"
mkdir -p "$work/floor"
WHATSAPP_DB_DIR=$work/floor "$link" import --dry-run "$one" >/dev/null  # nothing written
sqlite3 "$work/floor/messages.db" <schema/messages.sql
sqlite3 "$work/floor/messages.db" 'PRAGMA journal_mode=WAL' >/dev/null
sync
printf "ATTACH '%s' AS src;\nPRAGMA cache_size = -4096;\n.timer on\nBEGIN;\nINSERT INTO messages SELECT * FROM src.messages ORDER BY rowid;\nCOMMIT;\n" \
  "$work/store-40k/messages.db" | sqlite3 "$work/floor/messages.db" | tee -a "$results/summary.txt"

echo
echo "== the engine's own floor: the 40k rows copied in one statement into the imported million"
rm -rf "$work/floor"
cp -r "$work/store-1m" "$work/floor"
printf "ATTACH '%s' AS src;\nPRAGMA cache_size = -4096;\n.timer on\nBEGIN;\nINSERT INTO messages SELECT * FROM src.messages ORDER BY rowid;\nCOMMIT;\n" \
  "$work/store-40k/messages.db" | sqlite3 "$work/floor/messages.db" | tee -a "$results/summary.txt"
rm -rf "$work/floor"
"$build/tandrel-export-gen" --out "$work/exports-extra" --files 1 --messages 40000 --seed 3 >/dev/null
cp -r "$work/store-1m" "$work/floor"
/usr/bin/time -f "the importer, 40k more into the imported million: %e s, peak RSS %M KB" \
  bash -c "WHATSAPP_DB_DIR='$work/floor' TZ=Europe/Berlin '$link' import \"\$@\" >/dev/null" _ \
  "$work"/exports-extra/*.txt 2>&1 | tee -a "$results/summary.txt"
rm -rf "$work/floor"

echo
echo "== the store operations on the imported million"
rm -rf "$work/stores"
mkdir -p "$work/stores"
ln -s "$(cd "$work/store-1m" && pwd)" "$work/stores/1000000"
"$build/tandrel-bench" --stores "$work/stores" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 \
  --benchmark_filter='^store/' --benchmark_out="$results/ops.json" --benchmark_out_format=json |
  tee "$results/ops.txt"
