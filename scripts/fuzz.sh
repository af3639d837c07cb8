#!/usr/bin/env bash
# Builds the `fuzz` preset and runs the libFuzzer targets.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]   fuzz one target (key_decoder, dxtrade_push, records,
#                                            config, tws_decoder, dxtrade_http, dxtrade_frames,
#                                            journal)
#                                            or each in turn, SECONDS each (default 60)
#   scripts/fuzz.sh --replay                 run every target once over its committed corpus
#                                            (the regression run of scripts/test.sh)
#
# Fuzzing starts from the committed seeds in fuzz/corpus/TARGET and keeps what it finds in
# build/fuzz/corpus/TARGET; a crashing input is written to build/fuzz/artifacts/. Add an input
# that found a fault to fuzz/corpus/TARGET once it is fixed, so the replay keeps it fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_targets=(key_decoder dxtrade_push records config tws_decoder dxtrade_http dxtrade_frames
  journal)
declare -A dict=([key_decoder]=key_decoder [dxtrade_push]=dxtrade_push [records]=json
  [config]=config [tws_decoder]=tws [dxtrade_http]=dxtrade_http [dxtrade_frames]=dxtrade_push
  [journal]=journal)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz-targets

bin=build/fuzz/fuzz

if [[ ${1:-} == --replay ]]; then
  for t in "${all_targets[@]}"; do
    # libFuzzer runs every input of the folder once and stops at the first that fails.
    if out=$("$bin/fuzz_$t" -runs=0 "fuzz/corpus/$t" 2>&1); then
      echo "fuzz_$t: $(grep -c '' < <(find "fuzz/corpus/$t" -type f)) inputs, $(grep -o 'DONE .*' <<<"$out" | head -1)"
    else
      echo "fuzz_$t fails on an input of fuzz/corpus/$t:" >&2
      tail -40 <<<"$out" >&2
      exit 1
    fi
  done
  exit 0
fi

target=${1:-all}
seconds=${2:-60}
if [[ $target == all ]]; then
  targets=("${all_targets[@]}")
else
  target=${target#fuzz_}
  [[ -v "dict[$target]" ]] || { echo "unknown target: $target (${all_targets[*]})" >&2; exit 2; }
  targets=("$target")
fi

mkdir -p build/fuzz/artifacts
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  echo "== fuzz_$t for ${seconds}s"
  "$bin/fuzz_$t" "build/fuzz/corpus/$t" "fuzz/corpus/$t" -dict="fuzz/dict/${dict[$t]}.dict" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$t-"
done
