#!/usr/bin/env bash
# Installs everything the project needs, builds and installs the wheel, and
# runs every test against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache keeps rebuilds cheap; optional, so a failure here is not fatal.
if ! command -v ccache >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  (apt-get update -qq && apt-get install -y -qq ccache) >/dev/null 2>&1 || echo "ccache not installed; building without it"
fi
python3 -m pip install -q -r requirements-dev.txt
# CI treats compiler warnings as errors; elsewhere they are only shown (set
# explicitly each time, as the build folder keeps its settings).
werror=OFF
if [ -n "${CI:-}" ] && [ "${CI}" != false ] && [ "${CI}" != 0 ]; then werror=ON; fi
python3 -m pip install -q --no-build-isolation -C cmake.define.CORVANE_WERROR=$werror .
# -P keeps the checkout off sys.path: the tests import the installed package.
CORVANE_TEST_INSTALLED=1 python3 -P -m pytest -q "$@"
