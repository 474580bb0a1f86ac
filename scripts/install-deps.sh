#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/install-deps.sh [native|all]
set -euo pipefail

native_packages=(cmake make g++ nlohmann-json3-dev googletest libgtest-dev python3 python3-jsonschema)
all_packages=("${native_packages[@]}"
  libbenchmark-dev python3-psutil
  g++-mingw-w64-x86-64-posix wine64 wine
  clang-14 libclang-rt-14-dev clang-format ninja-build
  mono-mcs mono-runtime)

case "${1:-all}" in
  native) wanted=("${native_packages[@]}") ;;
  all) wanted=("${all_packages[@]}") ;;
  *) echo "usage: $0 [native|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

sudo=""
((EUID == 0)) || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
