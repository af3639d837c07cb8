#!/usr/bin/env bash
# Installs the build that is already there into a throw-away root (DESTDIR, no build of its own)
# and runs what was installed: --version and --help, the man page through man -l, the bash
# completion, and --check against the DXtrade simulator over TLS, with the WebSocket module
# loaded from its installed folder (the loader's own trace says from where).
#
# usage: install_test.sh BUILD_DIR DXSIM SOURCE_DIR
set -euo pipefail
build=$1 dxsim=$2 source=$3
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install"; }
program=$root/usr/bin/brevalto-tui
module=$root/usr/lib/brevalto/libbrevalto_dxtrade_ws.so
for f in "$program" "$module" "$root/usr/share/doc/brevalto-tui/config.example.toml" \
    "$root/usr/share/man/man1/brevalto-tui.1.gz" \
    "$root/usr/share/bash-completion/completions/brevalto-tui"; do
  [[ -e $f ]] || fail "not installed: ${f#"$root"}"
done
# The simulators are a component of their own, not installed by default.
[[ ! -e $root/usr/bin/brevalto-dxsim && ! -e $root/usr/bin/brevalto-twssim ]] ||
  fail "a simulator was installed by default"

# The run path is relative to the program; the build tree's is gone.
runpath=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p;s/.*(RPATH).*\[\(.*\)\]/\1/p')
[[ $runpath == '$ORIGIN/../lib/brevalto' ]] || fail "run path is '$runpath'"

"$program" --version | grep -Eq '^brevalto-tui [0-9]+\.[0-9]+\.[0-9]+ \([0-9a-f]{8}\)$' ||
  fail "--version"
help=$("$program" --help)
for option in --config --debug-log --check; do
  grep -q -- "$option" <<<"$help" || fail "--help lacks $option"
done

page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/brevalto-tui.1.gz" 2>"$work/man.err")
[[ ! -s $work/man.err ]] || { cat "$work/man.err"; fail "man -l warned"; }
for section in SYNOPSIS OPTIONS KEYS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$page" || fail "man page lacks $section"
done
grep -q -- "--check" <<<"$page" || fail "man page lacks --check"

completed=$(bash -c 'source "$1"; COMP_WORDS=(brevalto-tui --ch); COMP_CWORD=1; _brevalto_tui
  echo "${COMPREPLY[*]}"' bash "$root/usr/share/bash-completion/completions/brevalto-tui")
[[ $completed == --check ]] || fail "completion of --ch gave '$completed'"

# The installed program against the simulator over TLS.
"$dxsim" --port 0 --tls --ca-out "$work/ca.pem" >"$work/sim.out" 2>/dev/null &
sim_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^PORT //p' "$work/sim.out" 2>/dev/null)
  [[ -n $port && -s $work/ca.pem ]] && break
  sleep 0.1
done
[[ -n $port ]] || fail "the simulator did not start"
cat >"$work/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "https://127.0.0.1:$port"
username = "demo"
password = "demo"
TOML
status=0
SSL_CERT_FILE=$work/ca.pem LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld \
  bash "$source/scripts/with-keyring.sh" "$program" --check --config "$work/config.toml" \
  >"$work/check.out" 2>/dev/null || status=$?
cat "$work/check.out"
[[ $status -eq 0 ]] || fail "--check of the installed program ended with $status"
grep -q '^push channel: ok' "$work/check.out" || fail "no push channel"
loaded=$(cat "$work"/ld.* | sed -n 's/.*file=\([^ ]*libbrevalto_dxtrade_ws\.so\).*/\1/p' | sort -u)
[[ -n $loaded ]] || fail "the WebSocket module was not loaded"
[[ $(realpath "$loaded") == "$(realpath "$module")" ]] ||
  fail "the WebSocket module was loaded from $loaded"
echo "install test: ok"
