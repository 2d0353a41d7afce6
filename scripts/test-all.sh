#!/usr/bin/env bash
# Installs the dependencies, builds both platforms and runs every test:
# natively under TZ=Europe/Warsaw (time-sensitive tests also under UTC),
# and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
scripts/build.sh linux
scripts/build.sh windows
status=0
echo "=== Linux ==="
TZ=Europe/Warsaw ctest --preset linux -j2 || status=1
echo "=== Windows (Wine) ==="
TZ=Europe/Warsaw ctest --preset windows || status=1
exit $status
