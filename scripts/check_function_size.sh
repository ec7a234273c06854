#!/usr/bin/env bash
# Fails when a function of the programs' code is over 80 lines: its body,
# blank lines and comments included, as clang-tidy's
# readability-function-size counts them. Looks at every source of
# platform/, protocol/, lanserver/, service/, tools/, console/ and pam/ in
# the build's compile_commands.json, and at the functions of those
# folders' headers. Tests (*_test.cc, testing/) may be longer. A function
# kept long on purpose is named in keep_long below, with why.
# Usage: scripts/check_function_size.sh [build directory] [source root]
#   (default: build/debug of this repository, built or at least configured)
set -euo pipefail
root=$(cd "${2:-$(dirname "$0")/..}" && pwd)
build=${1:-$root/build/debug}
limit=80
folders='platform|protocol|lanserver|service|tools|console|pam'
# "folder/file.cc:Function" that may stay over the limit, each with why.
keep_long=(
)

db="$build/compile_commands.json"
[ -f "$db" ] || { echo "check_function_size: no $db (configure the build first)" >&2; exit 2; }
command -v clang-tidy >/dev/null || { echo "check_function_size: clang-tidy is missing" >&2; exit 2; }
mapfile -t files < <(grep -o '"file": *"[^"]*"' "$db" | sed 's/.*"\([^"]*\)"$/\1/' |
  grep -E "^$root/($folders)/" | grep -Ev '(_test\.cc$|/testing/)' | sort -u)
[ "${#files[@]}" -gt 0 ] || { echo "check_function_size: no sources of $root in $db" >&2; exit 2; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# GCC's warning options are unknown to clang: not what is looked at here.
rc=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
  --extra-arg=-Wno-unknown-warning-option --checks='-*,readability-function-size' \
  --config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $limit}]}" \
  --header-filter="^$root/($folders)/" >"$out" 2>/dev/null || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "check_function_size: clang-tidy could not read every source (exit $rc):" >&2
  grep -E 'error:' "$out" | sort -u | head -20 >&2
  exit 2
fi

# "file:line: Function (N lines)", once a function (a header's are seen
# from every source that includes it).
found=$(awk -v root="$root/" '
  /warning: function .* exceeds recommended size/ {
    split($0, a, ":"); file = a[1]; line = a[2]
    name = $0; sub(/^[^'\'']*'\''/, "", name); sub(/'\''.*$/, "", name)
    next
  }
  /note: [0-9]+ lines including whitespace/ && file != "" {
    n = $0; sub(/^.*note: /, "", n); sub(/ lines.*$/, "", n)
    sub("^" root, "", file)
    print file ":" line ": " name " (" n " lines)"
    file = ""
  }' "$out" | grep -Ev '(_test\.cc|/testing/)' | sort -u || true)

bad=0
while IFS= read -r row; do
  [ -n "$row" ] || continue
  file=${row%%:*}
  name=${row#*: }
  name=${name% (*}
  kept=0
  for k in "${keep_long[@]}"; do [ "$k" = "$file:$name" ] && kept=1; done
  [ "$kept" -eq 1 ] && continue
  echo "$row"
  bad=1
done <<<"$found"
if [ "$bad" -ne 0 ]; then
  echo "check_function_size: the functions above are over $limit lines: split them into named" \
    "steps, or name them in keep_long with why" >&2
  exit 1
fi
echo "check_function_size: ${#files[@]} sources, no function over $limit lines"
