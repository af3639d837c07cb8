#!/usr/bin/env bash
# Builds the benchmarks of the release preset and runs them all. The programs that run the real
# terminal and connect to the simulator run inside a private keyring session (the login is kept
# in the Secret Service). Extra arguments go to every benchmark program
# (e.g. --benchmark_format=json). The programs in a pseudo-terminal run twice: with the loop that
# waits on keys and events together, then with the earlier timed loop (BREVALTO_TIMED_LOOP=1),
# so the two are measured side by side on the same machine. BREVALTO_SOAK=0 skips the
# compressed trading day (five minutes for each loop).
set -euo pipefail
cd "$(dirname "$0")/.."

benches=(bench_push_ingest bench_journal bench_dxsim_quotes bench_frame bench_order_log bench_memory
         bench_connect bench_hotkey_order bench_process bench_soak brevalto-twssim)

cmake --preset release >/dev/null
# Other builds may share the machine: one build at a time.
flock /tmp/brevalto-build.lock cmake --build --preset release -j2 --target "${benches[@]}"

dir=build/release
export BREVALTO_BENCH_DIR="$dir"  # the order log writes to a file on this disk
for bench in bench_push_ingest bench_journal bench_frame bench_order_log bench_memory; do
  echo "== $bench"
  "$dir/bench/$bench" "$@"
done
echo "== bench_dxsim_quotes"
"$dir/sim/dxtrade/bench_dxsim_quotes" "$@"
for bench in bench_connect bench_hotkey_order; do
  echo "== $bench"
  "$dir/bench/$bench" "$@"
done
for loop in wake-up timed; do
  timed=$([ "$loop" = timed ] && echo 1 || echo 0)
  echo "== bench_process ($loop loop)"
  BREVALTO_TIMED_LOOP=$timed bash scripts/with-keyring.sh "$dir/bench/bench_process" "$@"
done
if [ "${BREVALTO_SOAK:-1}" != 0 ]; then
  for loop in wake-up timed; do
    timed=$([ "$loop" = timed ] && echo 1 || echo 0)
    echo "== bench_soak ($loop loop)"
    BREVALTO_TIMED_LOOP=$timed bash scripts/with-keyring.sh "$dir/bench/bench_soak"
  done
fi
