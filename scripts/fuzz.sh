#!/usr/bin/env bash
# Builds the frame codec fuzzer with clang (pure layers only, no Asio) and runs
# it for a bounded time. Exits non-zero when the fuzzer finds a crash.
# usage: scripts/fuzz.sh [SECONDS]   (default 60; build folder: $FUZZ_BUILD_DIR or build-fuzz)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
out=${FUZZ_BUILD_DIR:-$here/build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}
mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -DFMT_HEADER_ONLY \
  -I"$here/sdk/src" \
  "$here/tests/fuzz/frame_fuzz.cpp" "$here"/sdk/src/protocol/*.cpp "$here"/sdk/src/utils/*.cpp \
  -o "$out/frame_fuzz"

# Seeds: a chunking byte, then well-formed, swapped, corrupted and noisy streams.
seed() { printf "$2" >"$out/seeds/$1"; }
seed v2_a6 '\x00\xaa\x56\x03\x00\xa6\x00\x00\xf5'
seed v1_a1_swapped '\x07\x55\xaa\x02\x00\xa1\x00\x6a'
seed v2_14_then_v1 '\x31\xaa\x56\x04\x00\x14\x01\x00\x00\xc5\xaa\x55\x02\x00\xa1\x00\xfc'
seed multi_tlv '\x92\xaa\x56\x08\x00\x34\x01\x00\x02\x35\x01\x00\x03\x25'
seed bad_crc_noise '\xf0\x01\x02\xaa\x56\x03\x00\xa6\x00\x00\x12\x56\xaa\x03\x00\xa6\x00\x00\x03'
seed spurious '\x5a\xaa\x55\x04\x00\xaa\x56\x03\x00\xa1\x00\x00\xe3'

exec "$out/frame_fuzz" -max_total_time="$secs" -max_len="${FUZZ_MAX_LEN:-70000}" \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" "$out/seeds"
