#!/usr/bin/env bash
# Photographs the demo (scripts/run.sh) for the README: each scene below starts its own demo in a
# private tmux server at a fixed size, types its keys, waits for what it has to show, reads the
# screen with its colours (tmux capture-pane -e) and draws it to docs/screenshots/NAME.png
# (scripts/ansi_to_html.py, then headless Chromium with DejaVu Sans Mono).
#
#   bash scripts/screenshots.sh [SCENE...]      # all scenes, or only those named
#
# A scene whose feature this build lacks (its screen never shows) is skipped with a message and
# its old picture, if any, is kept; running it again overwrites the pictures it makes. It exits
# non-zero only when a scene that cannot be missing (the main screen, the order form) fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

COLUMNS_=120
ROWS_=34
out_dir="$root/docs/screenshots"
tui="$root/build/release/tui/brevalto-tui"

# --- Scenes -----------------------------------------------------------------------------------
# One line each: picture name, required (yes: its failure fails the run) and the function that
# drives it. A scene function runs in a fresh demo showing its first screen and leaves the screen
# to take; `feature TEXT` waits for the screen that shows its feature is there (else the scene is
# skipped), `wait_for`/`wait_gone` for anything else (else the scene fails).
scenes=(
  "main        yes  scene_main"        # connected, a position selected with its quote
  "order-form  yes  scene_order_form"  # b: the order form for the selected position
  "search      no   scene_search"      # /: find a symbol
  "market      no   scene_market"      # m: depth ladder and tape of the active symbol
  "help        no   scene_help"        # ?: every key
  "report      no   scene_report"      # --report: the day's report of the order log
)

scene_main() {
  connect_and_select
}

scene_order_form() {
  connect_and_select
  keys b
  wait_for ' Order Entry '
  keys -l 10                       # a quantity typed; nothing is sent without Enter
  wait_for 'Qty 10'
}

scene_search() {
  connect_and_select
  keys /
  feature ' Find symbol '
  keys -l MS
  wait_for 'MSFT — '
  wait_gone 'searching…|details…'
}

scene_market() {
  connect_and_select
  keys m
  feature ' Market [A-Z]+ '
  wait_gone 'waiting for depth|no prints yet'
  wait_lines 4 '[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [0-9.]+ [0-9]+'   # a few prints on the tape
}

scene_help() {
  connect_and_select
  keys '?'
  feature '[ ─](Help|Keys|Key bindings)[ ─]'
}

# The day's report of the order log the demo session is writing: a share bought and the whole
# position closed in the demo, then `--report` in a second window of the same size, over the
# same orders.db.
scene_report() {
  "$tui" --help 2>/dev/null | grep -q -- '--report' || exit 2
  connect_and_select
  keys '!'                         # the default hotkey Shift+!: buy 1 at the ask
  wait_for 'Orders \(1\)'
  keys X                           # Shift+X: close the position, the share bought realised
  wait_for 'Orders \(2\)'
  wait_for 'Positions \(1\)'              # the close filled
  local home
  home=$(terminal_home) || { echo "screenshots: the terminal's HOME was not found" >&2; exit 1; }
  # The window stays open after the report (a dead pane would add a line of its own).
  tmux_ new-window -t shots -n report \
    "HOME='$home' '$tui' --report; echo \$? >'$work/report.status'; exec sleep 600"
  local deadline=$((SECONDS + 20))
  until [[ -s "$work/report.status" ]] || ((SECONDS >= deadline)); do sleep 0.1; done
  if [[ $(cat "$work/report.status" 2>/dev/null) != 0 ]]; then
    echo "screenshots: --report did not succeed:" >&2
    screen shots:report >&2
    exit 1
  fi
  shot_target=shots:report
  shot_history=true
}

# --- Driving the demo -------------------------------------------------------------------------

work=
cleanup() {
  if [[ -n "$work" ]]; then
    tmux_ kill-server 2>/dev/null || true
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tmux_() { tmux -S "$work/tmux.sock" -f "$work/tmux.conf" "$@"; }

# Types into the demo: tmux send-keys arguments (key names such as Enter, Escape, Tab, M-1, or
# -l TEXT for literal text).
keys() { tmux_ send-keys -t shots:0 "$@"; }

screen() { tmux_ capture-pane -p -t "${1:-shots:0}"; }

# Polls until the screen has a line matching the extended regular expression (up to
# WAIT_SECONDS, 20 by default); returns 1 when it never did.
shows() {
  local deadline=$((SECONDS + ${WAIT_SECONDS:-20}))
  while ((SECONDS < deadline)); do
    screen | grep -Eq -- "$1" && return 0
    sleep 0.1
  done
  return 1
}

# The scene steps (they run in the scene's subshell): the scene fails, or for `feature` is
# skipped, when the screen does not come.
wait_for() {
  shows "$1" && return 0
  echo "screenshots: the screen did not show /$1/ within ${WAIT_SECONDS:-20} s" >&2
  exit 1
}

feature() {
  WAIT_SECONDS=${WAIT_SECONDS:-10} shows "$1" && return 0
  echo "screenshots: the screen did not show /$1/ within ${WAIT_SECONDS:-10} s" >&2
  exit 2
}

# Waits until at least N lines of the screen match the expression.
wait_lines() {
  local deadline=$((SECONDS + ${WAIT_SECONDS:-20}))
  while ((SECONDS < deadline)); do
    (($(screen | grep -Ec -- "$2") >= $1)) && return 0
    sleep 0.1
  done
  echo "screenshots: the screen did not show $1 lines of /$2/ within ${WAIT_SECONDS:-20} s" >&2
  exit 1
}

wait_gone() {
  local deadline=$((SECONDS + ${WAIT_SECONDS:-20}))
  while ((SECONDS < deadline)); do
    screen | grep -Eq -- "$1" || return 0
    sleep 0.1
  done
  echo "screenshots: the screen still showed /$1/ after ${WAIT_SECONDS:-20} s" >&2
  exit 1
}

# Polls until the command of a window has exited (its pane stays: remain-on-exit).
dead() {
  local deadline=$((SECONDS + ${WAIT_SECONDS:-20}))
  while ((SECONDS < deadline)); do
    [[ $(tmux_ display-message -p -t "shots:$1" '#{pane_dead}' 2>/dev/null) == 1 ]] && return 0
    sleep 0.1
  done
  return 1
}

# Connects the demo and selects its first position, whose quote then shows.
connect_and_select() {
  keys c
  wait_for '(^|[^A-Z])CONNECTED'
  wait_for 'Positions \(2\)'
  keys j
  wait_for ' Bid [0-9.]+ +Ask [0-9.]+'
}

# The HOME of the running terminal (the demo's keyring wrapper gives it one of its own): the
# process under the demo's pane that runs our program.
terminal_home() {
  local pids pid
  pids=$(tmux_ display-message -p -t shots:0 '#{pane_pid}')
  while [[ -n "$pids" ]]; do
    for pid in $pids; do
      if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$tui" ]]; then
        tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^HOME=//p'
        return 0
      fi
    done
    pids=$(for pid in $pids; do ps -o pid= --ppid "$pid" || true; done)
  done
  return 1
}

# Draws what shot_target shows (with its scroll-back when shot_history is true) to NAME.png.
take_shot() {
  local name=$1 rows=$ROWS_
  local capture=(capture-pane -e -p -N -t "$shot_target")
  if $shot_history; then
    capture+=(-S - -E -)
    rows=0 # as many as the output has
  fi
  tmux_ "${capture[@]}" >"$work/$name.ans"
  python3 "$root/scripts/ansi_to_html.py" "$COLUMNS_" "$rows" <"$work/$name.ans" >"$work/$name.html"
  local size
  size=$(sed -n 's/.*body { width: \([0-9]*\)px; height: \([0-9]*\)px; }.*/\1,\2/p' "$work/$name.html")
  local profile="$work/chromium-$name"
  mkdir -p "$profile"
  local flags=(--headless --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --user-data-dir="$profile" --hide-scrollbars --force-device-scale-factor=1
    --window-size="$size" --screenshot="$work/$name.png")
  if [[ $(id -u) -eq 0 ]]; then flags+=(--no-sandbox); fi
  if ! chromium "${flags[@]}" "file://$work/$name.html" >"$work/chromium-$name.log" 2>&1 ||
    [[ ! -s "$work/$name.png" ]]; then
    cat "$work/chromium-$name.log" >&2
    return 1
  fi
  mkdir -p "$out_dir"
  mv "$work/$name.png" "$out_dir/$name.png"
}

# Runs one scene in a new demo; returns 0 when its picture was taken, 2 when its feature is
# missing, 1 when it failed.
run_scene() {
  local name=$1 fn=$2 status=0
  tmux_ kill-server 2>/dev/null || true
  # The demo ignores a configuration of the user's own (--demo) and keeps its login, settings
  # and order log in folders of its own.
  tmux_ new-session -d -s shots -c "$root" -x "$COLUMNS_" -y "$ROWS_" \
    "env TERM=tmux-256color COLORTERM=truecolor bash scripts/run.sh --demo dxtrade"
  if WAIT_SECONDS=300 shows 'c:connect|c to connect'; then
    (
      shot_target=shots:0
      shot_history=false
      "$fn"
      take_shot "$name" || exit 1
    ) || status=$?
  else
    echo "screenshots: the demo did not start:" >&2
    screen >&2 || true
    status=1
  fi
  # q quits the terminal (Esc first closes a popup or form); the demo then stops its simulator
  # and keyring on its own.
  keys q 2>/dev/null || true
  if ! WAIT_SECONDS=3 dead 0; then
    keys Escape 2>/dev/null || true
    sleep 0.5 # a q at once after Esc would read as Alt+q
    keys q 2>/dev/null || true
    WAIT_SECONDS=5 dead 0 || echo "screenshots: the demo did not quit; stopping it" >&2
  fi
  tmux_ kill-server 2>/dev/null || true
  return "$status"
}

# --- Set-up -----------------------------------------------------------------------------------

wanted=("$@")
for want in "${wanted[@]}"; do
  if ! printf '%s\n' "${scenes[@]}" | grep -q "^$want "; then
    echo "screenshots: no scene named $want (scenes: main order-form search market help report)" >&2
    exit 2
  fi
done

need=()
command -v tmux >/dev/null 2>&1 || need+=(tmux)
command -v chromium >/dev/null 2>&1 || need+=(chromium)
command -v python3 >/dev/null 2>&1 || need+=(python3)
dpkg-query -W -f='${Status}' fonts-dejavu-core 2>/dev/null | grep -q "install ok installed" ||
  need+=(fonts-dejavu-core)
if ((${#need[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "Installing: ${need[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${need[@]}"
fi

# Built here, where a failure shows; the demo's own build is then a no-op.
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target brevalto-tui brevalto-dxsim >/dev/null

work=$(mktemp -d)
# A private tmux server: no status line, so the program has all the rows; a pane stays when its
# command ends, to be read.
cat >"$work/tmux.conf" <<EOF
set -g status off
set -g remain-on-exit on
set -g default-terminal tmux-256color
set -g default-size ${COLUMNS_}x${ROWS_}
set -g history-limit 10000
EOF

failed=()
skipped=()
taken=()
for line in "${scenes[@]}"; do
  read -r name required fn <<<"$line"
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  echo "screenshots: $name…"
  status=0
  run_scene "$name" "$fn" || status=$?
  case $status in
    0) taken+=("$name") ;;
    2) skipped+=("$name"); echo "screenshots: skipped $name: this build does not have it" ;;
    *)
      if [[ $required == yes ]]; then
        failed+=("$name")
      else
        skipped+=("$name")
      fi
      echo "screenshots: skipped $name: its screen did not show (see above)"
      ;;
  esac
done

echo "screenshots: written to docs/screenshots/: ${taken[*]:-none}; skipped: ${skipped[*]:-none}"
if ((${#failed[@]})); then
  echo "screenshots: failed: ${failed[*]}" >&2
  exit 1
fi
