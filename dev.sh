#!/usr/bin/env bash
# Developer loop: incremental build into build/dev and run the tests against it
# (no install needed). Extra arguments go to pytest.
#
#   ./dev.sh [pytest args]        release build in build/dev
#   ./dev.sh asan [pytest args]   AddressSanitizer + UndefinedBehaviorSanitizer build in build/asan
#
# The asan build instruments the extension only; the interpreter is not, so the
# ASan runtime is preloaded into it, with libstdc++ (the interpreter does not
# load it, and ASan's exception interceptor must find it at start-up). Leak
# checking is off: CPython keeps its interned objects and arenas until exit,
# which ASan would report as leaks. Any report or undefined behaviour stops the
# run with a stack trace on the terminal (pytest captures sys.stdout/stderr
# only, so the sanitizers' output on fd 2 is never swallowed).
set -euo pipefail
cd "$(dirname "$0")"
python="$(command -v python3)"

if [ "${1:-}" = "asan" ]; then
  shift
  dir=build/asan
  if [ ! -f "$dir/build.ninja" ]; then
    san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$python" \
      -DCMAKE_CXX_FLAGS="$san" -DCMAKE_MODULE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
  fi
  cmake --build "$dir" -j"$(nproc)"
  preload="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libstdc++.so)"
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:check_initialization_order=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    PYTHONPATH="$PWD/$dir" "$python" -m pytest -q --capture=sys "${@:-tests}"
  exit
fi

if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$python" >/dev/null
fi
cmake --build build/dev -j"$(nproc)"
PYTHONPATH="$PWD/build/dev" "$python" -m pytest -q "${@:-tests}"
