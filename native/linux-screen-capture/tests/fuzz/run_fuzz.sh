#!/usr/bin/env bash
# Builds the receive-path fuzz target with clang and runs it for a bounded
# time. Exits 77 (skipped) when clang or its libFuzzer runtime is missing.
set -euo pipefail
src_dir="$1" build_dir="$2" seconds="$3"
clangxx="$(command -v clang++-14 || command -v clang++ || true)"
if [[ -z "$clangxx" ]]; then
  echo "skipped: clang++ not installed"
  exit 77
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! "$clangxx" -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "skipped: $clangxx cannot link -fsanitize=fuzzer (libclang-rt missing)"
  exit 77
fi
cmake -S "$src_dir" -B "$build_dir" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null
mkdir -p "$build_dir/corpus"
cp -n "$src_dir"/seeds/* "$build_dir/corpus"/
# The memfds stay small, so the default memory limits hold.
ASAN_OPTIONS=detect_leaks=1 "$build_dir/game_capture_receive_fuzz" -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 "$build_dir/corpus"
