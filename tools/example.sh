#!/usr/bin/env bash
# Installs the project, writes the sample market into the local data folder
# (the settings' INFO_PATH, ~/.corvane/info unless CORVANE_INFO_PATH says
# otherwise) when it is missing, runs the example over it, then the sample
# backtest (its arguments are this script's; see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q -r requirements.txt -r requirements-dev.txt
python3 -m pip install -q --no-build-isolation .
python3 -P tools/make_sample_data.py
python3 -P examples/run_sample.py
python3 -P examples/backtest.py "$@"
