#!/usr/bin/env bash
# Developer loop: incremental build into build/dev and run the tests against it
# (no install needed). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build build/dev -j"$(nproc)"
PYTHONPATH="$PWD/build/dev" python3 -m pytest -q "${@:-tests}"
