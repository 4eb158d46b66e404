#!/usr/bin/env bash
# Installs whatever the build, the tests and the plots need and this Debian
# machine lacks. Nothing is fetched when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libf2c2-dev libblas-dev liblapack-dev
  gnuplot-nox
  clang libclang-rt-14-dev valgrind
  python3-distributed python3-tqdm python3-matplotlib python3-numpy python3-pandas python3-pytest python3-flake8
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
