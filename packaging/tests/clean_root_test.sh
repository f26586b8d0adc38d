#!/usr/bin/env bash
# A machine that has never built anything: packs the .mcpb, unpacks it into a fresh
# directory, and runs both executables with chroot in a root that holds only the unpacked
# bundle and the C library's files copied from this machine (the loader and what readelf
# shows the executables need). /proc and /dev/null are mounted there, as on any machine, in
# a mount namespace of their own that ends with the process. Needs root; fails, never
# skips, when chroot or the mounts are not possible.
# Then, as on a machine whose user has no systemd instance, the standalone install: with no
# systemctl at all, and with one that fails as systemctl does there. The bridge must run as a
# plain process, be started again by the next start of the server, and remove itself when
# its anchor goes.
# Usage: clean_root_test.sh <build dir> <source dir>
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-clean-root-XXXXXX")
bridge_pid=
detached=()  # bridges started as plain processes: not our children, killed by their ids
cleanup() {
  if [ -n "$bridge_pid" ] && kill -0 "$bridge_pid" 2>/dev/null; then
    kill -KILL "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
  fi
  for pid in "${detached[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "the clean-root test needs root for chroot (running as uid $(id -u))"
for tool in chroot unshare mount unzip readelf node; do
  command -v $tool >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

# The bundle as a user gets it.
bash "$src/packaging/pack.sh" "$build" "$work/tandrel.mcpb" >"$work/pack.log" 2>&1 ||
  { cat "$work/pack.log" >&2; fail "packing the bundle failed"; }
root=$work/root
mkdir -p "$root/bundle"
unzip -q "$work/tandrel.mcpb" -d "$root/bundle"
for exe in tandrel-server tandrel-link; do
  [ -x "$root/bundle/bin/$exe" ] || fail "the unpacked bundle has no executable bin/$exe"
done

# The C library: the loader named in the program header, and the needed libraries that are
# glibc's own, from where this machine's loader finds them. Anything else is left out, as a
# clean machine lacks it, and the loader's refusal below says which.
glibc='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libmvec\.so\.1|ld-linux-.*)$'
copy_in() {
  local from=$1
  mkdir -p "$root$(dirname "$from")"
  cp -L "$from" "$root$from"
}
for exe in "$root/bundle/bin/tandrel-server" "$root/bundle/bin/tandrel-link"; do
  interp=$(readelf -l "$exe" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  # Linked wholly statically (the server): nothing to bring in.
  [ -z "$interp" ] && [ -z "$needed" ] && continue
  [ -n "$interp" ] || fail "$exe names no program interpreter"
  [ -e "$root$interp" ] || copy_in "$interp"
  for lib in $needed; do
    [[ $lib =~ $glibc ]] || continue
    path=$(ldconfig -p | awk -v l="$lib" '!found && $1 == l && /x86-64|AArch64/ { print $NF; found = 1 }')
    [ -n "$path" ] || fail "cannot find $lib, needed by $exe, on this machine"
    [ -e "$root$path" ] || copy_in "$path"
  done
done
mkdir -p "$root/proc" "$root/dev" "$root/tmp" "$root/store" "$root/home"
touch "$root/dev/null"
echo "root holds: $(cd "$root" && find . -type f ! -path './bundle/*' | sort | tr '\n' ' ')"

# Runs a command in the root with /proc and /dev/null mounted; the same process (no fork),
# so its pid is the program's own.
# Used after `env -i ...`, which execs it: every step execs the next.
#
# unshare makes every mount of the new namespace private first, which fails where / is no
# mount point (this test run inside a chroot, as on a newcomer's throw-away root). There the
# mounts are left as they are, which is as safe when none of them is shared: nothing mounted
# in the new namespace can then reach the parent's.
propagation=private
if ! unshare --mount true 2>/dev/null; then
  grep -q ' shared:' /proc/self/mountinfo &&
    fail "cannot make a private mount namespace here (/ is no mount point) and some mounts are shared"
  propagation=unchanged
fi
in_root=(unshare --mount --propagation "$propagation" sh -c 'mount -t proc proc "$0/proc" && mount --bind /dev/null "$0/dev/null" &&
                               exec chroot "$0" "$@"' "$root")

# The server: initialize and tools/list, answered with the tools of the manifest.
requests='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"clean-root","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
status=0
printf '%s\n' "$requests" | env -i HOME=/home WHATSAPP_SKIP_BOOTSTRAP=1 WHATSAPP_DB_DIR=/store \
  timeout 30 "${in_root[@]}" /bundle/bin/tandrel-server \
  >"$work/server.out" 2>"$work/server.err" || status=$?
[ $status = 0 ] || { cat "$work/server.err" >&2; fail "the server in the clean root exited with status $status"; }
node - "$work/server.out" "$root/bundle/manifest.json" <<'JS' || { cat "$work/server.err" >&2; fail "the server's answers in the clean root are wrong"; }
const fs = require('node:fs');
const [out, manifestFile] = process.argv.slice(2);
const answers = fs.readFileSync(out, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const init = answers.find((a) => a.id === 1);
const list = answers.find((a) => a.id === 2);
if (!init || init.result?.serverInfo?.name !== 'whatsapp') throw new Error('no initialize answer from "whatsapp": ' + JSON.stringify(answers));
const names = (list?.result?.tools ?? []).map((t) => t.name);
const expected = JSON.parse(fs.readFileSync(manifestFile, 'utf8')).tools.map((t) => t.name);
if (JSON.stringify(names) !== JSON.stringify(expected)) throw new Error(`tools/list: ${names} differs from the manifest's ${expected}`);
console.log(`server: initialize and tools/list answered, ${names.length} tools`);
JS

# The bridge: starts on a store, publishes runtime.json with its port, answers on it, and
# stops on SIGTERM, taking runtime.json with it.
env -i HOME=/home WHATSAPP_DB_DIR=/store "${in_root[@]}" /bundle/bin/tandrel-link 2>"$work/bridge.err" &
bridge_pid=$!
for _ in $(seq 1 200); do
  [ -s "$root/store/runtime.json" ] && break
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$root/store/runtime.json" ] || { cat "$work/bridge.err" >&2; fail "the bridge in the clean root published no runtime.json within 20 s"; }
node --input-type=module - "$root/store/runtime.json" <<'JS' || { cat "$work/bridge.err" >&2; fail "the bridge in the clean root does not answer on its port"; }
import fs from 'node:fs';
const { port, token } = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const r = await fetch(`http://127.0.0.1:${port}/api/status`, {
  headers: { authorization: `Bearer ${token}` },
  signal: AbortSignal.timeout(5000),
});
const body = await r.json();
if (r.status !== 200 || typeof body.logged_in !== 'boolean') throw new Error(`status ${r.status}: ${JSON.stringify(body)}`);
console.log(`bridge: runtime.json published, /api/status on port ${port} answered ${JSON.stringify(body)}`);
JS
kill -TERM "$bridge_pid"
status=0
for _ in $(seq 1 100); do
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$bridge_pid" 2>/dev/null && fail "the bridge in the clean root did not stop within 10 s of SIGTERM"
wait "$bridge_pid" || status=$?
bridge_pid=
[ $status = 0 ] || { cat "$work/bridge.err" >&2; fail "the bridge ended with status $status on SIGTERM"; }
[ ! -e "$root/store/runtime.json" ] || fail "the bridge left runtime.json behind"
echo "bridge: stopped on SIGTERM with status 0"

# The standalone install where no service manager answers.
for kind in none failing; do
  home=/home-$kind
  app=$root$home/.local/share/tandrel
  mkdir -p "$root$home"
  extra=()
  if [ $kind = failing ]; then
    mkdir -p "$root/usr/bin"
    cp "$build/testbin/systemctl" "$root/usr/bin/systemctl"
    extra=(TANDREL_FAKE_SYSTEMD_ABSENT=1)
  fi
  status=0
  env -i HOME=$home "${extra[@]}" timeout 120 "${in_root[@]}" \
    /bundle/bin/tandrel-server --install >"$work/install-$kind.out" 2>"$work/install-$kind.err" || status=$?
  [ -s "$app/bridge.pid" ] && detached+=("$(cat "$app/bridge.pid")")
  [ $status = 0 ] || { cat "$work/install-$kind.out" "$work/install-$kind.err" "$app/bridge.log" >&2; fail "--install ($kind systemctl) exited with status $status"; }
  grep -qx 'SERVICE_MANAGER=process' "$work/install-$kind.out" || fail "--install ($kind systemctl) did not choose the plain process: $(cat "$work/install-$kind.out")"
  grep -qx 'SERVICE_ERROR=' "$work/install-$kind.out" || fail "--install ($kind systemctl) reports an error: $(cat "$work/install-$kind.out")"
  grep -Eqx 'PAIR_URL=http://127\.0\.0\.1:[0-9]+/pair' "$work/install-$kind.out" || fail "--install ($kind systemctl) gave no pairing page"
  first=$(cat "$app/bridge.pid")
  kill -0 "$first" 2>/dev/null || fail "the plain-process bridge ($kind systemctl) is not running"
  grep -q 'run as a plain process' "$app/bridge.log" || fail "bridge.log does not say the bridge runs as a plain process"
  if [ $kind = failing ]; then
    [ -e "$root$home/.config/systemd/user/tandrel-bridge.service" ] && fail "a unit was written where systemd does not answer"
  fi

  # The bridge goes away; the next start of the server, as a host starts it, starts it again.
  kill -TERM "$first"
  for _ in $(seq 1 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$first" 2>/dev/null && fail "the plain-process bridge did not stop on SIGTERM"
  env -i HOME=$home WHATSAPP_ANCHOR=$home/.local/share/tandrel "${extra[@]}" \
    timeout 60 "${in_root[@]}" /bundle/bin/tandrel-server </dev/null >/dev/null 2>"$work/restart-$kind.err" ||
    { cat "$work/restart-$kind.err" >&2; fail "the server did not start ($kind systemctl)"; }
  second=$(cat "$app/bridge.pid")
  detached+=("$second")
  [ "$second" != "$first" ] && kill -0 "$second" 2>/dev/null || fail "the next start of the server did not start the bridge again"

  # Its anchor gone, the bridge removes itself as the service would be removed.
  mkdir "$root/anchor-$kind"
  printf '/anchor-%s' "$kind" >"$app/store/anchor"
  rmdir "$root/anchor-$kind"
  for _ in $(seq 1 300); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$second" 2>/dev/null && fail "the bridge did not end within 30 s of its anchor going"
  for f in bridge-process.json bridge.pid bin/tandrel-link; do
    [ ! -e "$app/$f" ] || fail "the bridge's removal left $f behind"
  done
  [ -e "$app/store/messages.db" ] || fail "the bridge's removal took the message store"
  echo "install without a service manager ($kind systemctl): plain process started, started again, removed"
done
