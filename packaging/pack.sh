#!/usr/bin/env bash
# Completes the bundle layout in the build tree (bin/tandrel-server, packaged, beside
# bin/tandrel-link) with its manifest, icon and installer, validates it with the MCP Bundle
# tool and packs it, then writes the MCP Registry's server.json beside the .mcpb (named after
# it).
# Usage: packaging/pack.sh [build-dir] [output .mcpb path]
set -euo pipefail
cd "$(dirname "$0")"
build=$(cd "${1:-../build}" && pwd)
out=${2:-"$build/tandrel.mcpb"}
bundle="$build/bundle"
for f in "$bundle/bin/tandrel-server" "$bundle/bin/tandrel-link"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
cp manifest.json "$bundle/manifest.json"
node make-icon.mjs "$bundle/icon.png"
cp install.sh "$bundle/install.sh"
chmod 0755 "$bundle/install.sh"
npx --no-install mcpb validate "$bundle/manifest.json"
npx --no-install mcpb pack "$bundle" "$out"
node make-server-json.mjs "$out" "$bundle/manifest.json" "$(dirname "$out")/server.json"
