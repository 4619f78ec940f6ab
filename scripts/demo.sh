#!/usr/bin/env bash
# Sets everything up and runs the main job: examples/demo.py against a
# simulated device (a pseudo-terminal presented as the device's USB serial
# port, in a private mount namespace; needs root, as on the CI machines).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
py=$(scripts/setup.sh | tail -n 1)
cd tests
exec "$py" -m sim run --port ttyACM0 --eeg 100:10 -- "$py" "$here/examples/demo.py"
