#!/usr/bin/env bash
# Sanitizer stage: the C++ tests, the module, and each fuzz target's replay
# built with GCC under ASan+UBSan (stopping at the first report of either);
# then the C++ tests, every committed corpus and the pytest suite run on them.
#
#   scripts/sanitize.sh [PYTHON] [BUILD_DIR]
#
# PYTHON has the test extra installed (pytest, hypothesis, protobuf, ...); the
# default is python3. BUILD_DIR is kept between runs, so a second run only
# rebuilds what changed; the default is build/sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${1:-python3}
build=${2:-$root/build/sanitize}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_SANITIZE=ON \
  -DVESSA_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
if ! cmake --build "$build" -j"${VESSA_JOBS:-2}" >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  exit 1
fi

export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== C++ tests and corpus replay under ASan+UBSan"
ctest --test-dir "$build" --output-on-failure -j"${VESSA_JOBS:-2}"

echo "== pytest with the sanitized module"
# The interpreter is not built with ASan, so the runtime must come first in the
# process; CPython's own allocations at exit are not ours to report.
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
module=$(ls "$build"/vessa_core*.so)
export LD_PRELOAD="$asan_runtime $ubsan_runtime"
export ASAN_OPTIONS=detect_leaks=0
export PYTHONPATH="$build"
# Fails unless the module imported is this build's, and ASan's runtime is live.
"$python" - "$module" <<'EOF'
import ctypes, os, sys
import vessa_core
assert os.path.samefile(vessa_core.__file__, sys.argv[1]), vessa_core.__file__
assert ctypes.CDLL(None).__asan_init, "ASan runtime not loaded"
print("sanitized module:", vessa_core.__file__)
EOF
# ASan's redzones make every native frame larger: the small-thread-stack tests
# give their threads 1 MiB when they find the runtime preloaded (64 KiB holds in
# the normal build, where the README stage runs them).
(cd "$build" && "$python" -m pytest -q -p no:cacheprovider "$root/tests/python")
