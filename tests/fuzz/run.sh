#!/bin/sh
# Builds the fuzzers with clang and runs each for a bounded time: the weight
# parsers, the reader's stateful path (random reads and silent turns), the
# protocols' framing over the same, then the state record's text slots.
# Exits non-zero on any crash, sanitizer report or broken invariant; the
# failing input is saved under the build directory's fuzz-artifacts/.
#
#   FUZZ_SECONDS    how long to fuzz each target (default 30)
#   FUZZ_BUILD_DIR  build directory, relative to the repository (default build-fuzz)
#   FUZZ_BUILD_ONLY=1  build, do not fuzz (scripts/test builds ahead)
set -eu

cd "$(dirname "$0")/../.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}

# Line tables only, enough for a finding's stack: full debug information
# only makes the build slower.
cmake -G Ninja -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DWEIGHTD_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$build" ${WEIGHTD_NINJA_JOBS:+-j "$WEIGHTD_NINJA_JOBS"} \
    --target weight_parsers_fuzz serial_reader_fuzz protocols_fuzz text_slot_fuzz
if [ "${FUZZ_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi

# Each corpus lives in the build directory, so later runs start where the
# last one stopped.
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

# The targets run side by side, each on a core of its own, so the whole
# stage takes one target's time; each one's output is shown when all end.
pids=""
run() {
    target=$1
    shift
    corpus=$build/fuzz-corpus/$target
    mkdir -p "$corpus"
    echo "fuzzing $target for $seconds s"
    "$build/tests/fuzz/$target" \
      -max_total_time="$seconds" \
      -artifact_prefix="$artifacts/$target-" \
      -print_final_stats=1 \
      "$@" "$corpus" >"$build/$target.log" 2>&1 &
    pids="$pids $!:$target"
}

run weight_parsers_fuzz -dict=tests/fuzz/weight_parsers.dict
# Below the reader's 64 Ki bound on a pending frame, where it gives up what
# the unbounded reference would keep.
run serial_reader_fuzz -dict=tests/fuzz/weight_parsers.dict -max_len=8192
run protocols_fuzz -max_len=4096 -dict=tests/fuzz/protocols.dict
# Long inputs from the start (no slow growth of the length): past the
# largest slot's 1088 bytes, so texts are cut at every size.
run text_slot_fuzz -max_len=4096 -len_control=0

failed=""
for entry in $pids; do
    pid=${entry%%:*}
    target=${entry#*:}
    if wait "$pid"; then
        echo "=== $target: no finding"
        tail -n 12 "$build/$target.log"
    else
        echo "=== $target FAILED"
        tail -n 60 "$build/$target.log"
        failed="$failed $target"
    fi
done
if [ -n "$failed" ]; then
    echo "fuzzers with findings:$failed (inputs in $artifacts)"
    exit 1
fi
