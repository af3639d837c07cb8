#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with an unlocked gnome-keyring
# (the Secret Service), in a temporary HOME so the user's own keyring is never touched.
set -euo pipefail
if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
mkdir -p "$keyring_home/run" && chmod 700 "$keyring_home/run"

status=0
env HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/.local/share" \
  XDG_RUNTIME_DIR="$keyring_home/run" dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  exec "$@"
' bash "$@" || status=$?
exit "$status"
