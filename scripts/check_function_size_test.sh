#!/usr/bin/env bash
# Tests of check_function_size.sh on a small tree made here: a function of
# 81 lines in a program's source or header fails and is named, one of 80
# passes, a test's may be longer, and a source clang-tidy cannot read is
# said rather than passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/check_function_size.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A function whose body takes lines lines, braces included.
function_of() {  # name lines
  printf 'int %s(int x) {\n' "$1"
  for ((i = 0; i < $2 - 2; ++i)); do printf '  x += %d;\n' "$i"; done
  printf '  return x;\n'
}

# Makes the tree: service/a.cc and service/b.cc (both with the header
# service/a.h), service/a_test.cc, and the compile database naming them.
make_tree() {  # source-function-lines header-function-lines test-function-lines [extra line]
  rm -rf "$work/tree" "$work/build"
  mkdir -p "$work/tree/service" "$work/build"
  { echo '#pragma once'; echo 'inline'; function_of InHeader "$2"; echo '}'; } >"$work/tree/service/a.h"
  { echo '#include "service/a.h"'; function_of InSource "$1"; echo '}'; echo "${4:-}"; } \
    >"$work/tree/service/a.cc"
  { echo '#include "service/a.h"'; function_of InOther 10; echo '}'; } >"$work/tree/service/b.cc"
  { function_of InTest "$3"; echo '}'; } >"$work/tree/service/a_test.cc"
  local entries=()
  for f in a.cc b.cc a_test.cc; do
    entries+=("{\"directory\": \"$work/build\", \"file\": \"$work/tree/service/$f\",
      \"command\": \"c++ -std=c++20 -I$work/tree -c $work/tree/service/$f\"}")
  done
  (IFS=,; echo "[${entries[*]}]") >"$work/build/compile_commands.json"
}

# case: what, the three sizes, expected exit, what the output must hold
# once (empty: nothing), what it must not.
run_case() {
  local what=$1 source=$2 header=$3 test=$4 want=$5 holds=$6 lacks=$7 extra=${8:-}
  make_tree "$source" "$header" "$test" "$extra"
  local got=0
  "$check" "$work/build" "$work/tree" >"$work/out" 2>&1 || got=$?
  local ok=1
  [ "$got" -eq "$want" ] || ok=0
  [ -z "$holds" ] || [ "$(grep -cF -- "$holds" "$work/out")" -eq 1 ] || ok=0
  [ -z "$lacks" ] || ! grep -qF -- "$lacks" "$work/out" || ok=0
  if [ "$ok" -ne 1 ]; then
    echo "FAIL: $what: exit $got (expected $want), output:"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

run_case "80 lines everywhere" 80 80 80 0 "no function over 80 lines" ""
run_case "a source's function of 81" 81 10 10 1 "service/a.cc:2: InSource (81 lines)" "InHeader"
run_case "a header's function of 81, named once" 10 81 10 1 "service/a.h:3: InHeader (81 lines)" \
  "InSource"
run_case "a test's function of 200" 10 10 200 0 "" "InTest"
run_case "a source that does not compile" 10 10 10 2 "could not read" "" "int broken("

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "check_function_size: all cases passed"
