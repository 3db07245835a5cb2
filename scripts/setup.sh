#!/usr/bin/env bash
# Installs what building, testing and the toolbox need, from Debian's packages.
# Usage: scripts/setup.sh [--bench] [--fuzz] [--windows] [--layout] [--all]
# (--fuzz also brings the linters; --windows the MinGW-w64 cross compiler and Wine; --layout
# KLayout, whose batch mode makes the GDS fixtures and examples)
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libcli11-dev gnuplot-nox)
# The engine's fault tests: chattr (a held table), prlimit and setpriv (full disk, unreadable input).
packages+=(e2fsprogs util-linux)
packages+=(libfftw3-dev libtomlplusplus-dev libpng-dev)  # the physical model (src/physical); PNG masks
packages+=(libeigen3-dev python3-numpy)  # Hopkins kernels; numpy reads their files in the tests
packages+=(nlohmann-json3-dev nettle-dev libpolyclipping-dev)  # JSON, SHA-256 digests, polygon unions
# The Python module (import aerial) and its tests and examples, for Debian's /usr/bin/python3.
packages+=(pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib)
# Dask's scheduler and workers: aerial.fullchip(client=...), aerial fullchip --scheduler, and the
# tests that start a real cluster on localhost.
packages+=(python3-distributed)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(libbenchmark-dev libfftw3-dev python3-numpy python3-scipy) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev clang-tidy cppcheck python3-pyflakes) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine zip) ;;
    --layout) packages+=(klayout) ;;
    --all) packages+=(libbenchmark-dev libfftw3-dev python3-numpy python3-scipy clang libclang-rt-14-dev clang-tidy cppcheck python3-pyflakes
                      g++-mingw-w64-x86-64-posix wine64 wine zip klayout) ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup.sh: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
