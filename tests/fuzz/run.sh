#!/bin/sh
# Builds the weight-parser fuzzer with clang and runs it for a bounded time.
# Exits non-zero on any crash, sanitizer report or broken invariant; the
# failing input is saved under the build directory's fuzz-artifacts/.
#
#   FUZZ_SECONDS    how long to fuzz (default 30)
#   FUZZ_BUILD_DIR  build directory, relative to the repository (default build-fuzz)
set -eu

cd "$(dirname "$0")/../.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}

cmake -G Ninja -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DWEIGHTD_FUZZ=ON
cmake --build "$build" --target weight_parsers_fuzz

# The corpus lives in the build directory, so later runs start where the
# last one stopped.
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"

exec "$build/tests/fuzz/weight_parsers_fuzz" \
  -max_total_time="$seconds" \
  -dict=tests/fuzz/weight_parsers.dict \
  -artifact_prefix="$artifacts/" \
  -print_final_stats=1 \
  "$corpus"
