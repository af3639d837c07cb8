#!/usr/bin/env bash
# Builds the Debian package brevalto-tui_<version>_amd64.deb from a fresh clone of the
# committed sources (release preset, without tests and benchmarks) and puts it in dist/.
#
#   bash scripts/package.sh            # then: sudo dpkg -i dist/brevalto-tui_*_amd64.deb
#
# JOBS sets the build's parallelism (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# Below build/ (ignored by git), so the compiler cache sees the same paths at every run.
work=$root/build/package
rm -rf "$work"
mkdir -p "$work"
git clone --quiet --no-hardlinks "$root" "$work/src"
echo "Packaging $(git -C "$work/src" log -1 --format='%h %s')"

cd "$work/src"
cmake --preset release -DBREVALTO_BUILD_TESTS=OFF -DBREVALTO_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j "${JOBS:-$(nproc)}"
(cd build/release && cpack -G DEB >/dev/null)

mkdir -p "$root/dist"
for deb in build/release/brevalto-tui_*_amd64.deb; do
  cp "$deb" "$root/dist/"
  echo "$root/dist/$(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
done
