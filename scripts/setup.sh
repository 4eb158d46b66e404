#!/usr/bin/env bash
# Installs whatever the build, the tests and the plots need and this Debian
# machine lacks, then this clone's Python package quenmar_tools into Debian's
# /usr/bin/python3 (an editable install: the package is imported from this
# clone's python/ folder). Nothing is fetched, and nothing is installed, when
# everything is already there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd -P)"

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libf2c2-dev libblas-dev liblapack-dev
  gnuplot-nox
  clang libclang-rt-14-dev valgrind
  python3-distributed python3-tqdm python3-matplotlib python3-numpy python3-pandas python3-pytest python3-flake8
  python3-scipy python3-cryptography openssl
  python3-pip python3-setuptools python3-wheel
  python3-dev pybind11-dev
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The package counts as installed when Debian's Python, with no PYTHONPATH
# and from another folder, imports it from this clone with the version of its
# metadata. Otherwise it is installed, replacing an install from another clone:
# pip builds it from pyproject.toml with Debian's setuptools, without a
# package index, a build environment or dependencies of its own (the
# python3-... packages above are its dependencies).
installed="$(cd / && /usr/bin/python3 -I -c '
import importlib.metadata, os, quenmar_tools
if importlib.metadata.version("quenmar-tools") == quenmar_tools.__version__:
    print(os.path.realpath(quenmar_tools.__file__))' 2>/dev/null || true)"
if [ "$installed" != "$root/python/quenmar_tools/__init__.py" ]; then
  echo "Installing the Python package quenmar_tools from $root"
  $sudo /usr/bin/python3 -m pip install --quiet --no-index --no-build-isolation --no-deps --no-cache-dir \
    --break-system-packages --root-user-action=ignore --editable "$root"
fi
