#!/usr/bin/env bash
# Builds the JSON-RPC session fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it. Not part of CI: run it by hand after changing
# the MCP layer.
#
# Usage: fuzz/run.sh [seconds]   (default 300; FUZZ_MAX_LEN the longest input, default 1 MiB)
# The corpus grows in build-fuzz/corpus; findings land in build-fuzz/ as crash-* files.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
out=build-fuzz
mkdir -p "$out/corpus"

sources=(fuzz/session_fuzz.cc server/src/mcp/jsonrpc.cc server/src/mcp/session.cc
  server/src/mcp/schema.cc server/src/mcp/era.cc server/src/sys/sys.cc server/src/sys/text.cc
  server/src/sys/random_hex.cc server/src/sys/digest.cc server/src/sys/files.cc
  server/src/sys/os_linux.cc)
binary=$out/session_fuzz
if [ ! -x "$binary" ] || [ -n "$(find "${sources[@]}" server/src/mcp/*.h server/src/sys/*.h -newer "$binary")" ]; then
  echo "building $binary"
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Iserver/src "${sources[@]}" -lnettle -pthread -o "$binary"
fi

# Seeds: well-formed requests, and the deep and long shapes that matter most.
python3 - "$out/corpus" <<'PY'
import json, os, sys
d = sys.argv[1]
def seed(name, text):
    with open(os.path.join(d, "seed-" + name), "w") as f:
        f.write(text)
init = '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}\n'
call = '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"echo","arguments":%s,"_meta":{"progressToken":"t"}}}\n'
seed("session", init + '{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
     '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' + call % ("2", '{"text":"hi"}')
     + call % ('"s"', '{"text":"boom"}') + '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}}\n'
     + '{"jsonrpc":"2.0","id":3,"method":"ping"}\n')
seed("reuse", "".join(call % ("7", '{"text":"%d"}' % i) for i in range(50)))
seed("large", call % ("8", '{"text":"x","loud":true,"count":4194400}'))
for n in (63, 64, 65, 1000, 100000):
    seed("deep-params-%d" % n, '{"jsonrpc":"2.0","id":1,"method":"ping","params":' + "[" * n + "]" * n + "}\n")
    seed("deep-id-%d" % n, '{"jsonrpc":"2.0","method":"ping","id":' + "{\"a\":" * n + "1" + "}" * n + "}\n")
seed("deep-arguments", call % ("9", '{"text":"x","note":' + "[" * 70000 + "]" * 70000 + "}"))
seed("deep-string", '{"jsonrpc":"2.0","id":1,"method":"ping","params":["' + "[{\\\"" * 20000 + '"]}\n')
seed("long-line", '{"jsonrpc":"2.0","id":1,"method":"ping","params":"' + "x" * 300000 + '"}\n')
PY

exec "$binary" "$out/corpus" -max_len="${FUZZ_MAX_LEN:-1048576}" -max_total_time="$seconds" \
  -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$out/" -print_final_stats=1
