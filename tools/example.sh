#!/usr/bin/env bash
# Installs the project and runs the example on the bundled sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q -r requirements.txt -r requirements-dev.txt
python3 -m pip install -q --no-build-isolation .
python3 -P examples/run_sample.py
