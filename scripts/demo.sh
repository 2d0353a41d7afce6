#!/usr/bin/env bash
# The main job: installs what is needed, builds journfetch and shows what it does.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
scripts/build.sh linux >/dev/null
echo "== journfetch -wersja"
build/bin/journfetch -wersja
echo "== journfetch -h"
build/bin/journfetch -h || true
