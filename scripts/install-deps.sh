#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need (idempotent).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libsimdjson-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libhowardhinnant-date-dev tzdata libsqlite3-dev sqlite3
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  libcurl4-openssl-dev libboost-dev libssl-dev
  clang-16 libclang-rt-16-dev
  tmux
  man-db groff-base dpkg-dev file
  libxml2-utils
)

# Node.js and npm run the cross-check of the TWS gateway simulator with an independent client.
# A machine that already has them (from any source) keeps its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
