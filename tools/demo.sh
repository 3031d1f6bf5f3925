#!/usr/bin/env bash
# Builds and installs ostrel with its plotting and progress extras, then runs
# the main job on the bundled Old Faithful data: CSV files and plots are
# written into ./ostrel-demo (relative to the repository root).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet --disable-pip-version-check ".[plot,progress]"
# The console script may sit in a directory that is not on PATH (pip install
# --user), so the command is run through the interpreter that installed it.
python3 -m ostrel demo --output ostrel-demo
