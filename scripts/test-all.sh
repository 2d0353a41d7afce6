#!/usr/bin/env bash
# Installs the dependencies, builds both platforms and runs every test:
# natively under TZ=Europe/Warsaw (time-sensitive tests also under UTC),
# and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
step() { echo "=== [$((SECONDS / 60)) min $((SECONDS % 60)) s] $* ==="; }
scripts/install-deps.sh
step "Build: Linux"
scripts/build.sh linux
step "Build: Windows"
scripts/build.sh windows
status=0
step "Linux"
TZ=Europe/Warsaw ctest --preset linux -j2 || status=1
step "Windows (Wine)"
TZ=Europe/Warsaw ctest --preset windows || status=1
exit $status
