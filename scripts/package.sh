#!/usr/bin/env bash
# Builds the Windows release (preset "package", folder build-pkg) and writes
# dist/journfetch-<wersja>-win64.zip (PACKAGE_BUILD_DIR and PACKAGE_OUT_DIR
# name other folders). The same commit gives the same bytes:
# the build time and every entry time come from the commit's date, the
# binaries carry no time stamp, no build path and no debug information, and
# the entries are sorted.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || echo 315532800)"
export SOURCE_DATE_EPOCH
export TZ=UTC
build="${PACKAGE_BUILD_DIR:-build-pkg}"
out="${PACKAGE_OUT_DIR:-dist}"
[ -f "$build/build.ninja" ] || cmake --preset package -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target journfetch journall journrezip journcheck
python3 scripts/package.py --bin "$build/bin" --out "$out"
