#!/usr/bin/env bash
# Plants each fault of a list in a scratch copy of the checkout, one at a time, and reports which
# the test suite catches. For people to run before a release; it is not part of CI.
#
#   scripts/plant-faults.sh [--quick] [--list FILE] [--only N] [--keep DIR]
#
#   --quick    run only each fault's named tests instead of the whole suite (much faster; a fault
#              that only some other test would catch then counts as missed)
#   --list     the faults to plant (default: scripts/planted-faults.list)
#   --only N   plant only fault number N (as the report numbers them)
#   --keep DIR build in DIR and keep it (default: a temporary folder, removed at the end)
#
# The list holds one block per fault, blocks separated by blank lines:
#   # what the fault does (one line)
#   file path/from/the/root
#   sed  a GNU sed expression that plants it (basic regular expressions, as `sed -i -e` takes them)
#   test a ctest regular expression naming the tests that must fail
# A fault whose expression changes nothing, or after which the program itself no longer builds,
# is reported as "stale": the code it aimed at moved.
#
# Exit status: 0 when every fault was caught, 1 when one was missed or stale, 2 on bad use.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
list="$root/scripts/planted-faults.list"
quick=0
only=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --list) list=$2; shift ;;
    --only) only=$2; shift ;;
    --keep) keep=$2; shift ;;
    *) echo "usage: $0 [--quick] [--list FILE] [--only N] [--keep DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ -r "$list" ] || { echo "plant-faults: cannot read $list" >&2; exit 2; }

# The scratch copy holds the files git tracks, as they stand in the working tree.
if [ -n "$keep" ]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/plant-faults.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
tree="$work/tree"
build="$work/build"
rm -rf "$tree"
mkdir -p "$tree"
(cd "$root" && git ls-files -z | xargs -0 tar -cf - 2>/dev/null) | tar -xf - -C "$tree"
# The vector files' folder beside the checkout is not needed: the tests read their own copies.

echo "plant-faults: building the scratch copy in $build"
cmake -S "$tree" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# A suite that fails without any fault would make every fault look caught.
if [ "$quick" -eq 0 ]; then
  echo "plant-faults: the suite without a fault"
  (cd "$build" && ctest -j "$(nproc)" >/dev/null 2>&1) || { echo "plant-faults: the suite fails without a fault" >&2; exit 1; }
fi

caught=0
missed=0
stale=0
number=0
report=()

plant() {
  local what=$1 file=$2 expr=$3 tests=$4
  number=$((number + 1))
  if [ -n "$only" ] && [ "$only" != "$number" ]; then
    return
  fi
  local target="$tree/$file"
  if [ ! -f "$target" ]; then
    stale=$((stale + 1)); report+=("$(printf '%3d  stale   %s (no file %s)' "$number" "$what" "$file")")
    return
  fi
  cp "$target" "$work/original"
  sed -i -e "$expr" "$target"
  if cmp -s "$target" "$work/original"; then
    stale=$((stale + 1)); report+=("$(printf '%3d  stale   %s (the expression changes nothing)' "$number" "$what")")
    return
  fi
  local verdict
  if ! cmake --build "$build" -j "$(nproc)" --target kovra tunnel-fixture >/dev/null 2>&1; then
    # A fault the compiler rejects in the program itself tests nothing of the suite.
    verdict="stale   (the program does not build)"
  elif ! cmake --build "$build" -j "$(nproc)" >/dev/null 2>&1; then
    # The program builds and a test does not: a compile-time check caught it.
    verdict="caught  (a test does not compile)"
  else
    local filter=()
    [ "$quick" -eq 1 ] && filter=(-R "$tests")
    # Each test keeps its own time limit; a hang fails at ctest's limit rather than never.
    if (cd "$build" && ctest -j "$(nproc)" --timeout 120 "${filter[@]}" >"$work/ctest.log" 2>&1); then
      verdict="MISSED"
    else
      verdict="caught  by $(grep -E '^\s+[0-9]+ - ' "$work/ctest.log" | sed -E 's/^\s+[0-9]+ - ([^ ]+).*/\1/' | head -3 | paste -sd, -)"
    fi
  fi
  cp "$work/original" "$target"
  touch "$target"
  case "$verdict" in
    MISSED*) missed=$((missed + 1)) ;;
    stale*) stale=$((stale + 1)) ;;
    *) caught=$((caught + 1)) ;;
  esac
  report+=("$(printf '%3d  %s  %s' "$number" "$verdict" "$what")")
  printf '%3d  %s\n' "$number" "$verdict"
}

what="" file="" expr="" tests=""
flush() {
  if [ -n "$what$file$expr" ]; then
    if [ -z "$file" ] || [ -z "$expr" ]; then
      echo "plant-faults: a block lacks its file or sed line: $what" >&2
      exit 2
    fi
    plant "$what" "$file" "$expr" "$tests"
  fi
  what="" file="" expr="" tests=""
}
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    "") flush ;;
    "# "*) what=${line#\# } ;;
    "file "*) file=${line#file } ;;
    "sed "*) expr=${line#sed } ;;
    "test "*) tests=${line#test } ;;
    *) echo "plant-faults: cannot read this line of $list: $line" >&2; exit 2 ;;
  esac
done <"$list"
flush

echo
echo "fault  verdict  what"
printf '%s\n' "${report[@]}"
echo
echo "caught $caught, missed $missed, stale $stale"
[ "$missed" -eq 0 ] && [ "$stale" -eq 0 ]
