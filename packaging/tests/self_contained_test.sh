#!/usr/bin/env bash
# The packaged executables are self-contained: the server is linked wholly statically (no
# program interpreter, no needed library), the bridge's dynamic section names nothing but
# the C library's own files, and they carry no part of the source directory's path (the
# development build does, which shows that the search below finds it).
# Usage: self_contained_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$(cd "$2" && pwd)
# glibc's own files; everything else must be linked in.
allowed='^(ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libmvec\.so\.1)$'
fail=0

# Every tail of the source path with at least two components: /a/b/c, /b/c.
parts=()
rest=$src
while [ "$(printf '%s' "$rest" | tr -cd / | wc -c)" -ge 2 ]; do
  parts+=("$rest")
  rest=/${rest#/*/}
done

for exe in "$build/bundle/bin/tandrel-server" "$build/bundle/bin/tandrel-link"; do
  [ -x "$exe" ] || { echo "FAIL: $exe is missing"; fail=1; continue; }
  needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if [ "$(basename "$exe")" = tandrel-server ]; then
    if [ -n "$needed" ] || readelf -l "$exe" | grep -q 'program interpreter'; then
      echo "FAIL: $exe should be linked statically, yet it needs a loader or: $needed"
      fail=1
    fi
    if ! readelf -h "$exe" | grep -q 'DYN'; then
      echo "FAIL: $exe is not position-independent, so it would load at one fixed address"
      fail=1
    fi
  else
    [ -n "$needed" ] || { echo "FAIL: $exe: readelf shows no needed library at all"; fail=1; }
  fi
  for lib in $needed; do
    if ! [[ $lib =~ $allowed ]]; then
      echo "FAIL: $exe needs $lib, which is not part of the C library"
      fail=1
    fi
  done
  if readelf -S "$exe" | grep -q '\.symtab'; then
    echo "FAIL: $exe is not stripped"
    fail=1
  fi
  for p in "${parts[@]}"; do
    if grep -qaF -- "$p" "$exe"; then
      echo "FAIL: $exe contains the build machine's path $p"
      fail=1
    fi
  done
done

for exe in "$build/tandrel-server" "$build/tandrel-relay/tandrel-link"; do
  if ! grep -qaF -- "$src" "$exe"; then
    echo "FAIL: the development build $exe should carry $src (its development store); the search for paths finds nothing"
    fail=1
  fi
done
[ $fail = 0 ] && echo "self-contained: the server is static, the bridge needs only glibc, neither names a build path"
exit $fail
