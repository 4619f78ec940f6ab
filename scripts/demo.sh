#!/usr/bin/env bash
# Sets everything up and runs the main job: the example in examples/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
py=$(scripts/setup.sh | tail -n 1)
exec "$py" examples/demo.py
