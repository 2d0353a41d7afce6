#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ make git python3 tzdata
  zlib1g-dev nlohmann-json3-dev googletest libgtest-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  zip unzip p7zip-full iproute2
  clang libclang-rt-14-dev
  chromium
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Instaluję pakiety: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
