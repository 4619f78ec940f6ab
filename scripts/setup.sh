#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, a virtual
# environment with the Python tools) and builds the package into it.
# Prints the venv's python path on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

debs=(g++ pkg-config libasio-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
      libssl-dev umockdev libumockdev0 gir1.2-umockdev-1.0 clang-14 libclang-rt-14-dev util-linux dbus
      python3-dbusmock python3-dbus libicu-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing Debian packages: ${missing[*]}" >&2
  sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}" >&2
fi

py=${CORVANE_PYTHON:-}
if [ -z "$py" ]; then
  for cand in python3.11 python3.12 python3.13 python3.10 python3; do
    if command -v "$cand" >/dev/null 2>&1 && "$cand" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
      py=$cand; break
    fi
  done
fi
venv=${CORVANE_VENV:-$here/.venv}
if [ ! -x "$venv/bin/python" ]; then
  echo "== creating $venv with $py" >&2
  "$py" -m venv "$venv" >&2
fi
"$venv/bin/python" -m pip install -q --upgrade pip >&2
"$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.26" ninja pytest pytest-asyncio \
  pytest-timeout dbus-fast pyedflib mne >&2
echo "== building corvane_sdk" >&2
"$venv/bin/python" -m pip install -q --no-build-isolation "$here" >&2
echo "$venv/bin/python"
