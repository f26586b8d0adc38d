#!/usr/bin/env sh
# Sets Tandrel up without an MCP host: runs the packaged server with --install, which
# installs the bridge as a per-user service, copies the server into the application data
# directory and waits for the bridge, then tells the person what happened.
# Usage: install.sh [path to the packaged tandrel-server]  (default: ./bin/tandrel-server
# beside this script, as in the unpacked bundle)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
server=${1:-"$here/bin/tandrel-server"}
if [ ! -x "$server" ]; then
  echo "Cannot find the packaged tandrel-server at $server" >&2
  exit 1
fi

echo "Installing Tandrel; this can take up to a minute while the bridge starts..."
out=$("$server" --install) || {
  status=$?
  echo "The installation failed (exit status $status); the message above says why." >&2
  exit "$status"
}

value() { printf '%s\n' "$out" | sed -n "s/^$1=//p" | head -n 1; }
app_dir=$(value APP_DIR)
store=$(value STORE)
installed=$(value TANDREL_SERVER)
pair_url=$(value PAIR_URL)
logged_in=$(value LOGGED_IN)

echo
echo "Tandrel is installed."
echo "  Application data:   $app_dir"
echo "  Message store:      $store"
echo "  Server for MCP hosts: $installed"
echo "    (point your MCP host at this program; it speaks MCP over standard input and output)"
if [ "$logged_in" = "1" ]; then
  echo "WhatsApp is already linked: nothing more to do."
elif [ -n "$pair_url" ]; then
  echo "WhatsApp is not linked yet. Open $pair_url in a browser on this computer and scan the"
  echo "QR code with the WhatsApp app on your phone (Settings > Linked Devices > Link a Device)."
else
  echo "The bridge did not answer yet. Wait a few seconds, then ask your assistant to run"
  echo "pair_whatsapp, or run this installer again to get the pairing address."
fi
