#!/usr/bin/env bash
# Unpacks the Debian source package behind an installed binary package, at exactly the
# installed version, into a work directory of the build tree, and prints the unpacked
# directory. A second run finds it there and does nothing, so the download happens once
# per build tree.
#
# It runs apt-get source against a private list of deb-src entries made from the machine's
# own Debian entries, with its own package lists and cache under the work directory: the
# machine's apt configuration is neither changed nor needed for sources, and nothing needs
# a lock that a concurrent apt-get holds.
#
# Usage: scripts/debian-source.sh <work dir> <installed binary package>
set -euo pipefail

work=$1
pkg=$2
mkdir -p "$work"
work=$(cd "$work" && pwd)

status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
case "$status" in
  *"ok installed") ;;
  *) echo "debian-source: $pkg is not installed; run scripts/setup.sh" >&2; exit 1 ;;
esac
src=$(dpkg-query -W -f='${source:Package}' "$pkg")
ver=$(dpkg-query -W -f='${source:Version}' "$pkg")
out="$work/$src-$ver"
if [ -f "$out/.unpacked" ]; then
  echo "$out"
  exit 0
fi

apt_dir="$work/apt"
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# deb-src twins of the machine's Debian archive entries (deb822 and one-line forms); other
# repositories rarely publish sources and would only fail the update.
debian_uri='/debian(-security|-ports)?/?$'
: >"$apt_dir/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v re="$debian_uri" '$1 == "deb" { i = 2; if ($i ~ /^\[/) while (i < NF && $i !~ /\]$/) i++;
       if ($i ~ /\]$/) i++; if ($i ~ re) { $1 = "deb-src"; print } }' "$f" >>"$apt_dir/sources.list"
done
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # One stanza per paragraph; keep those whose URIs name a Debian archive.
  awk -v re="$debian_uri" 'BEGIN { RS = ""; ORS = "\n\n" }
       { keep = 0; n = split($0, lines, "\n")
         for (i = 1; i <= n; i++) {
           if (lines[i] ~ /^URIs:/) { m = split(lines[i], u, " ");
             for (j = 2; j <= m; j++) if (u[j] ~ re) keep = 1 }
           if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
           if (lines[i] ~ /^Enabled: *no/) keep = 0 }
         if (keep) { s = lines[1]; for (i = 2; i <= n; i++) s = s "\n" lines[i]; print s } }' \
    "$f" >"$apt_dir/parts/$n.sources"
  n=$((n + 1))
done

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1"
)
if ! ls "$apt_dir/lists/"*_Sources* >/dev/null 2>&1; then
  echo "debian-source: fetching the Debian source indices once for this build tree" >&2
  apt-get "${apt_opts[@]}" update -qq >&2
fi

dl="$work/download/$src-$ver"
mkdir -p "$dl"
# apt checks every file it fetches against the signed index; a file it cannot fetch is
# reported and left out, which the check below notices.
(cd "$dl" && apt-get "${apt_opts[@]}" source -qq --download-only "$src=$ver" >&2) || true
dsc=$(ls "$dl"/*.dsc 2>/dev/null | head -n 1 || true)
if [ -z "$dsc" ]; then
  echo "debian-source: could not fetch the source package $src $ver" >&2
  exit 1
fi

rm -rf "$out.tmp"
missing=$(cd "$dl" && awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                            on && NF == 3 { print $3 }' "$(basename "$dsc")" |
          while read -r f; do [ -f "$f" ] || echo "$f"; done)
if [ -z "$missing" ]; then
  dpkg-source -x "$dsc" "$out.tmp" >&2
else
  # A mirror that lacks the packaging diff may still serve the original tarball, which the
  # signed index vouches for (and is checked again here). Without the diff, Debian's
  # patches (if any) are missing, so say so: the upstream source is built as Debian got it.
  orig=$(ls "$dl"/*.orig.tar.* 2>/dev/null | head -n 1 || true)
  if [ -z "$orig" ]; then
    echo "debian-source: $src $ver: cannot fetch $missing" >&2
    exit 1
  fi
  (cd "$dl" && awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                    on && NF == 3 { print $1 "  " $3 }' "$(basename "$dsc")" |
     grep " $(basename "$orig")\$" | sha256sum --quiet -c -) >&2
  echo "debian-source: $src $ver: $missing unavailable; unpacking the original tarball alone" >&2
  mkdir -p "$out.tmp"
  tar -xf "$orig" -C "$out.tmp" --strip-components=1
fi
# dpkg-source leaves a copy of the original tarball beside what it unpacked.
rm -f "$work"/*.orig.tar.*
touch "$out.tmp/.unpacked"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out"
