#!/usr/bin/env bash
# Sets everything up and runs every test: the check that no two source folders
# include each other, the C++ unit tests (plain and under
# AddressSanitizer/UndefinedBehaviorSanitizer), a bounded fuzzing run, the
# Python tests against the simulated device, and the same abi3 wheel on the
# other CPython versions present (its whole interface against the reference
# included).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
py=$(scripts/setup.sh | tail -n 1)
venv_bin=$(dirname "$py")
export PATH="$venv_bin:$PATH"
jobs=${CORVANE_JOBS:-$(nproc)}

echo "== include arrows between source folders"
"$py" scripts/check_folder_arrows.py

echo "== C++ unit tests"
scripts/build_cpp.sh build/cpp
ctest --test-dir build/cpp --output-on-failure -j"$jobs" --timeout 300

echo "== C++ unit tests under ASan/UBSan"
CORVANE_BUILD_TYPE=Debug scripts/build_cpp.sh build/cpp-asan -DCORVANE_SANITIZE=ON
ctest --test-dir build/cpp-asan --output-on-failure -j"$jobs" --timeout 300

echo "== fuzzing (bounded)"
scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-30}"

echo "== abi3 wheel on other CPython versions"
rm -rf build/wheel && mkdir -p build/wheel
"$py" -m pip wheel -q --no-build-isolation --no-deps -w build/wheel "$here"
wheel=$(ls build/wheel/corvane_sdk-*.whl)
case "$wheel" in *abi3*) ;; *) echo "not an abi3 wheel: $wheel" >&2; exit 1 ;; esac
for v in 3.10 3.12 3.13; do
  other=""
  for cand in $(command -v "python$v" 2>/dev/null) "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/"python$v"; do
    if [ -x "$cand" ] && "$cand" -c 'import sys' 2>/dev/null; then other=$cand; break; fi
  done
  [ -n "$other" ] || continue
  venv="build/venv-$v"
  [ -x "$venv/bin/python" ] || "$other" -m venv "$venv"
  "$venv/bin/python" -m pip install -q pytest pytest-asyncio pytest-timeout
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  echo "-- CPython $v"
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python/test_module.py tests/python/test_enums.py \
    tests/python/test_interface.py
  # Interpreter exit and fork with callbacks in flight differ between versions.
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python/test_hardening.py -k "exit or fork"
done

echo "== Python tests"
"$py" -m pytest -q -p no:cacheprovider tests/python tests/sim bench/e2e
