#!/usr/bin/env bash
# view_media's own work, after the bridge has saved the file: a 12-megapixel camera JPEG, a
# one-minute voice note, and a PNG decompression bomb; wall time (hyperfine) and peak
# resident memory (/usr/bin/time -v) of one process that does it once.
#
# Usage: bench/media.sh [build-dir]      (default build-bench, configured as Release; an
#        existing RelWithDebInfo tree, optimised the same but for -O2, is taken as well)
# Environment: BENCH_REPETITIONS (default 10). The files and results stay in the build
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
repetitions=${BENCH_REPETITIONS:-10}
work=$build/media-bench

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
case "$type" in
  Release | RelWithDebInfo) echo "build type: $type" ;;
  *) echo "$build is a $type build; benchmarks need an optimised one" >&2; exit 1 ;;
esac
cmake --build "$build" --target tandrel-media-bench -j"${BENCH_JOBS:-$(nproc)}"
bench=$build/tandrel-media-bench

rm -rf "$work"
mkdir -p "$work"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
# A camera-like photo: detail and sensor noise everywhere, at a phone's quality.
ff -f lavfi -i testsrc2=s=4000x3000 -vf noise=alls=12:allf=t -frames:v 1 -q:v 3 "$work/photo-12mp.jpg"
# A minute of speech-like sound as WhatsApp records it: Opus in Ogg, 32 kbit/s, 16 kHz.
ff -f lavfi -i "anoisesrc=d=60:c=pink:a=0.3" -af "volume='0.5+0.5*sin(2*PI*3*t)':eval=frame" \
  -c:a libopus -b:a 32k -ar 16000 -application voip "$work/voice-1min.ogg"
# A 50 kB PNG that declares 30000 x 30000 pixels.
node -e '
const zlib = require("zlib"), fs = require("fs"), side = 30000;
const chunk = (t, d) => { const l = Buffer.alloc(4); l.writeUInt32BE(d.length); const b = Buffer.concat([Buffer.from(t), d]);
  const c = Buffer.alloc(4); c.writeUInt32BE(zlib.crc32(b)); return Buffer.concat([l, b, c]); };
const h = Buffer.alloc(13); h.writeUInt32BE(side, 0); h.writeUInt32BE(side, 4); h[8] = 1;
fs.writeFileSync(process.argv[1], Buffer.concat([Buffer.from([0x89,0x50,0x4e,0x47,0x0d,0x0a,0x1a,0x0a]), chunk("IHDR", h),
  chunk("IDAT", zlib.deflateSync(Buffer.alloc((1 + side / 8) * side), { level: 9 })), chunk("IEND", Buffer.alloc(0))]));
' "$work/bomb.png"
ls -l "$work"

for case in "photo-12mp.jpg image" "voice-1min.ogg audio" "bomb.png image"; do
  set -- $case
  echo
  echo "== $1"
  "$bench" "$work/$1" "$2"
  hyperfine --runs "$repetitions" --warmup 1 --export-json "$work/$1.json" "'$bench' '$work/$1' $2" |
    grep -E 'Time|Range'
  /usr/bin/time -f "peak RSS %M KB" "$bench" "$work/$1" "$2" 2>&1 >/dev/null | tail -n1
done
