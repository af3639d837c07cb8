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
export KEYRING_TEST_HOME="$keyring_home"

exec env HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/.local/share" \
  XDG_RUNTIME_DIR="$keyring_home/run" dbus-run-session -- bash -c '
  set -euo pipefail
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  # The tests choose their own HOME where they need one; give back the caller-visible one.
  exec "$@"
' bash "$@"
