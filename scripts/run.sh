#!/usr/bin/env bash
# Installs what is missing, builds the terminal and starts it.
#
# Without a configuration of your own (and no --config/-c), it runs the demo: the DXtrade
# platform simulator on a free port, a private keyring session holding the demo login, and a
# configuration in a temporary folder pointing at the simulator (paper account, allow_live
# false). The simulator and the keyring session stop when the terminal exits.
# `bash scripts/run.sh --demo ibkr` runs the same demo on the TWS gateway simulator (no login).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh >&2

# `--demo ibkr` runs the IBKR demo: the TWS gateway simulator and a terminal configured for it.
demo_broker=dxtrade
if [[ "${1:-}" == "--demo" ]]; then
  demo_broker="${2:-dxtrade}"
  shift $(( $# >= 2 ? 2 : 1 ))
  if [[ "$demo_broker" != dxtrade && "$demo_broker" != ibkr ]]; then
    echo "run.sh: --demo takes dxtrade or ibkr" >&2
    exit 2
  fi
  demo_forced=true
else
  demo_forced=false
fi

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

demo=false
targets=(brevalto-tui)
if $demo_forced || { ! $has_config_option && [[ ! -f "$config_dir/brevalto/config.toml" ]]; }; then
  demo=true
  if [[ "$demo_broker" == ibkr ]]; then targets+=(brevalto-twssim); else targets+=(brevalto-dxsim); fi
fi

build_log=$(mktemp)
cmake --preset release >"$build_log" 2>&1 &&
  cmake --build --preset release --target "${targets[@]}" >>"$build_log" 2>&1 ||
  { cat "$build_log" >&2; rm -f "$build_log"; exit 1; }
rm -f "$build_log"

tui="$root/build/release/tui/brevalto-tui"
if ! $demo; then
  exec "$tui" "$@"
fi

demo_dir=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$demo_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a simulator in the background (NAME for messages, then its command line) and sets
# `port` to the port it reports; exits with the simulator's log when it does not start.
start_simulator() {
  local name=$1
  shift
  "$@" --port 0 >"$demo_dir/sim.out" 2>"$demo_dir/sim.log" &
  sim_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$demo_dir/sim.out" | head -n1)
    [[ -n "$port" ]] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "The $name did not start:" >&2
  cat "$demo_dir/sim.log" >&2
  exit 1
}

# Runs the given command line (the terminal, its connect lines going to a file so that they do
# not draw over the screen) and exits with its status, showing those lines when it failed.
run_terminal() {
  local status=0
  APPDATA="$demo_dir" "$@" 2>>"$demo_dir/brevalto/stderr.log" || status=$?
  if [[ $status -ne 0 && -s "$demo_dir/brevalto/stderr.log" ]]; then
    cat "$demo_dir/brevalto/stderr.log" >&2
  fi
  exit "$status"
}

if [[ "$demo_broker" == ibkr ]]; then
  start_simulator "TWS gateway simulator" "$root/build/release/sim/tws/brevalto-twssim"
  mkdir -p "$demo_dir/brevalto"
  {
    echo '[broker]'
    echo 'broker_type = "ibkr"'
    echo 'base_url = ""'
    echo "gateway_address = \"127.0.0.1:$port\""
    echo '[account]'
    echo 'allow_live = false'
    sed -n '/^\[tui\]/,$p' config.example.toml
  } >"$demo_dir/brevalto/config.toml"
  echo "Demo: started the TWS gateway simulator at 127.0.0.1:$port (paper accounts DU1234567 and" \
    "DU7654321) with a configuration in $demo_dir/brevalto. Press c to connect, q to quit." >&2
  sleep 2
  run_terminal "$tui" "$@"
fi

# The demo account starts with two positions, so that there is a row to select and trade at once.
start_simulator "DXtrade simulator" "$root/build/release/sim/dxtrade/brevalto-dxsim" \
  --start-position AAPL=100 --start-position MSFT=50

mkdir -p "$demo_dir/brevalto"
{
  echo '[broker]'
  echo 'broker_type = "dxtrade"'
  echo "base_url = \"http://127.0.0.1:$port\""
  echo '[account]'
  echo 'id = "DEMO1001"'
  echo 'allow_live = false'
  # The example's tui settings and hotkeys.
  sed -n '/^\[tui\]/,$p' config.example.toml
} >"$demo_dir/brevalto/config.toml"

echo "Demo: started the DXtrade simulator at http://127.0.0.1:$port (paper account DEMO1001," \
  "login demo/demo in a private keyring) with a configuration in $demo_dir/brevalto." \
  "Press c to connect, j or ↓ to select a position (its quote shows), ! to buy 1 at the ask," \
  "Alt+1 to sell 1, Shift+X to close it, b or s for the order form, x to cancel, q to quit." >&2
sleep 2

# The login lives only in this private keyring session.
run_terminal bash scripts/with-keyring.sh bash -c '
  printf demo | secret-tool store --label="brevalto username" service brevalto account username
  printf demo | secret-tool store --label="brevalto password" service brevalto account password
  exec "$0" "$@"
' "$tui" "$@"
