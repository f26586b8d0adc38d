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
status=0
out=$("$server" --install) || status=$?
# 3: installed, but no bridge answered; the lines below say why. Anything else failed
# before a line was printed, and the server's message above says why.
if [ "$status" != 0 ] && [ "$status" != 3 ]; then
  echo "The installation failed (exit status $status); the message above says why." >&2
  exit "$status"
fi

value() { printf '%s\n' "$out" | sed -n "s/^$1=//p" | head -n 1; }
app_dir=$(value APP_DIR)
store=$(value STORE)
installed=$(value TANDREL_SERVER)
pair_url=$(value PAIR_URL)
logged_in=$(value LOGGED_IN)
manager=$(value SERVICE_MANAGER)
service_error=$(value SERVICE_ERROR)

if [ "$status" = 3 ]; then
  {
    echo "Tandrel is installed in $app_dir, but its bridge is not running."
    if [ -n "$service_error" ]; then
      echo "Starting it failed: $service_error"
    else
      echo "It was started but did not answer."
    fi
    echo "What it wrote is in $app_dir/bridge.log."
    if [ "$manager" = systemd ]; then
      echo "To fix: check 'systemctl --user status tandrel-bridge', then run this installer again."
    else
      echo "To fix: read the log, then run this installer again."
    fi
  } >&2
  exit 1
fi

echo
echo "Tandrel is installed."
echo "  Application data:   $app_dir"
echo "  Message store:      $store"
echo "  Server for MCP hosts: $installed"
echo "    (point your MCP host at this program; it speaks MCP over standard input and output)"
if [ "$manager" = process ]; then
  echo "  The bridge runs as a plain process: this system's user service manager (systemd) does"
  echo "  not answer. It does not start at boot; every start of the server starts it again."
fi
if [ "$logged_in" = "1" ]; then
  echo "WhatsApp is already linked: nothing more to do."
else
  echo "WhatsApp is not linked yet. Open $pair_url in a browser on this computer and scan the"
  echo "QR code with the WhatsApp app on your phone (Settings > Linked Devices > Link a Device)."
fi
