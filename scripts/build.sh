#!/usr/bin/env bash
# Configures and builds one preset (linux, windows or sanitize).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset="${1:-linux}"
dir=build
[ "$preset" = windows ] && dir=build-win
[ "$preset" = sanitize ] && dir=build-asan
[ -f "$dir/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build "$dir" -j"$(nproc)"
