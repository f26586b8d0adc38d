#!/usr/bin/env bash
# Formats every C++ file the repository tracks with clang-format and the tree's
# .clang-format. With --check nothing is changed: the files that differ are listed and the
# exit status is 1, so CI fails on code that was not formatted.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

command -v clang-format >/dev/null || { echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
if [ $check = 0 ]; then
  clang-format -i --style=file -- "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  clang-format --style=file -- "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'format: not formatted (run scripts/format.sh): %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
