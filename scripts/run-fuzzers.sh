#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS: runs each fuzz target for SECONDS on a fresh corpus folder,
# seeded by the target itself (each fuzzer writes its seeds when KOVRA_FUZZ_SEED_DIR is set).
set -euo pipefail
build=$1
seconds=$2
status=0
for fuzzer in "$build"/core/*_fuzz "$build"/desktop/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  KOVRA_FUZZ_SEED_DIR="$corpus" "$fuzzer" -runs=0 "$corpus" >/dev/null 2>&1 || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$build/$name.log"; status=1
  else
    grep -E 'stat::number_of_executed_units' "$build/$name.log" || true
  fi
done
exit $status
