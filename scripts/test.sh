#!/usr/bin/env bash
# Builds everything and runs all tests: the unit and integration tests under CTest, then the
# end-to-end tests through the official MCP client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
ctest --test-dir build --output-on-failure -j2
(cd e2e && TANDREL_BUILD="$PWD/../build" npm test)
