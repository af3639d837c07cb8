#!/usr/bin/env bash
# Installs what is missing, builds the terminal and starts it.
#
# Without a configuration of your own (and no --config/-c), the program starts on a copy of
# config.example.toml in a temporary configuration directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release --target brevalto-tui >&2

has_config_option=false
for arg in "$@"; do
  case "$arg" in
    -c|--config|--config=*|-c*) has_config_option=true ;;
  esac
done

# Where the program looks for its configuration when no option names one.
if [[ -n "${APPDATA:-}" ]]; then
  config_dir="$APPDATA"
elif [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then
  config_dir="$XDG_CONFIG_HOME"
else
  config_dir="${HOME:-.}/.config"
fi

if ! $has_config_option && [[ ! -f "$config_dir/brevalto/config.toml" ]]; then
  demo_dir=$(mktemp -d)
  mkdir -p "$demo_dir/brevalto"
  cp config.example.toml "$demo_dir/brevalto/config.toml"
  echo "No configuration at $config_dir/brevalto/config.toml: starting with a copy of" \
    "config.example.toml in $demo_dir/brevalto (press Esc in the program to edit it)." >&2
  sleep 2
  export APPDATA="$demo_dir"
fi

exec "$root/build/release/tui/brevalto-tui" "$@"
