#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer.
#
# The tests talk to a real Secret Service: they run inside a private D-Bus session with an
# unlocked gnome-keyring whose files live in a temporary HOME.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# The independent TWS API client of the simulator cross-check, exactly as the lock file pins it.
(cd tests/tws_crosscheck && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target threaded-tests

exec bash scripts/with-keyring.sh bash -c '
  set -euo pipefail
  ctest --preset debug -j 2
  # ThreadSanitizer cannot map its shadow memory with address-space randomisation of some kernels.
  setarch "$(uname -m)" -R ctest --preset tsan -j 2
'
