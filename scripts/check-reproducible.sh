#!/usr/bin/env bash
# Builds the Windows package twice from scratch, in two build folders, and
# compares the two zips byte for byte.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for n in 1 2; do
  PACKAGE_BUILD_DIR="$tmp/build$n" PACKAGE_OUT_DIR="$tmp/dist$n" scripts/package.sh >/dev/null
done
a="$(ls "$tmp"/dist1/*.zip)"
b="$(ls "$tmp"/dist2/*.zip)"
sha256sum "$a" "$b"
if cmp -s "$a" "$b"; then
  echo "the same bytes: $(basename "$a"), $(stat -c %s "$a") bytes"
else
  echo "the two packages differ"
  exit 1
fi
