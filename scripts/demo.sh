#!/usr/bin/env bash
# The product end to end: builds both executables, seeds a demo store, starts the stand-in
# bridge tandrel-link on it, and runs a guided session through the official MCP client.
# The bridge is stopped at the end; nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

store=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-demo-store.XXXXXX")
bridge_pid=""
cleanup() {
  if [ -n "$bridge_pid" ]; then
    kill "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
  fi
  rm -rf "$store"
}
trap cleanup EXIT

echo "Demo store: $store"
WHATSAPP_DB_DIR="$store" build/tandrel-relay/tandrel-link --seed-demo >"$store/bridge.log" 2>&1 &
bridge_pid=$!
for _ in $(seq 1 100); do
  [ -f "$store/runtime.json" ] && break
  sleep 0.1
done
[ -f "$store/runtime.json" ] || { echo "the bridge did not start:"; cat "$store/bridge.log"; exit 1; }

# A chat export as the phone app writes it (made up for the demo), imported beside the
# simulated account's history while the bridge runs.
echo "Importing a chat export:"
WHATSAPP_DB_DIR="$store" build/tandrel-relay/tandrel-link import --time-zone Europe/Berlin \
  "scripts/demo-export/WhatsApp Chat with Mara Lindqvist.txt"

node scripts/demo-session.mjs build/tandrel-server "$store" build/tandrel-relay/tandrel-link
