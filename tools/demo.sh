#!/usr/bin/env bash
# Builds and installs the package, then runs the main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet --disable-pip-version-check .
cd /tmp && python3 -c "import _ostrel; print(_ostrel.__version__)"
