#!/usr/bin/env bash
# The layering, checked: reads every quoted #include of the sources in each
# folder and fails on an arrow HACKING's picture does not allow.
#
#   platform/   includes only platform/
#   lanserver/  platform/, lanserver/; a backend's folder (lanserver/<name>/,
#               every folder there but testing/) never includes another's
#   protocol/   platform/, protocol/
#   service/    platform/, lanserver/, protocol/, service/
#   tools/      platform/, lanserver/, protocol/, tools/
#   replay/     platform/, lanserver/, protocol/, service/, replay/ (the
#               replay runs the service's own counting code; nothing
#               includes replay/)
#   console/    (console/graph/ too) platform/, protocol/, console/, and of
#               lanserver/ only its interface and record layouts
#               (lanserver.h, records.h, audit_entry.h), the authority
#               check's shared steps over that interface (authority.h),
#               and, in tests, its
#               fake (lanserver/testing/)
#   pam/        only pam/: the PAM module is plain C over libpam and libc;
#               of it the service includes only the frame format
#               (pam/frames.h), which both ends share
#   bench/, fuzz/  anything: harnesses over the whole tree
#
# Inside console/ the parts go one way down:
#   console/app/       (start-up and main) any part of the console
#   console/ui/        the core, the graph, the graph's Qt side, ui/
#   console/graph/qt/  the core, the graph, graph/qt/
#   console/graph/     graph/ only (not its Qt side)
#   console/ (core)    the core only (its own files and console/testing/)
#
# service, tools and the console never include each other; the console
# reaches the service only through protocol. An include by a relative path
# ("../x.h") is refused everywhere, so no arrow can hide in one.
#
# Usage: scripts/check_layering.sh [root]   (default: the repository)
# Prints one line per bad arrow (file:line: text) and exits 1 when there
# is any, 0 otherwise.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

backend_of() {  # path -> the backend folder it lies in, or nothing
  local rest=${1#lanserver/}
  [[ $1 == lanserver/*/* && ${rest%%/*} != testing ]] && echo "${rest%%/*}"
  return 0
}

allowed() {  # folder include-path -> 0 when allowed
  local folder=$1 path=$2
  case "$folder" in
    platform) [[ $path == platform/* ]] ;;
    lanserver) [[ $path == platform/* || $path == lanserver/* ]] ;;
    protocol) [[ $path == platform/* || $path == protocol/* ]] ;;
    service) [[ $path == platform/* || $path == lanserver/* || $path == protocol/* ||
                $path == service/* || $path == pam/frames.h ]] ;;
    pam) [[ $path == pam/* ]] ;;
    tools) [[ $path == platform/* || $path == lanserver/* || $path == protocol/* ||
              $path == tools/* ]] ;;
    replay) [[ $path == platform/* || $path == lanserver/* || $path == protocol/* ||
               $path == service/* || $path == replay/* ]] ;;
    console) [[ $path == platform/* || $path == protocol/* || $path == console/* ||
                $path == lanserver/lanserver.h || $path == lanserver/records.h ||
                $path == lanserver/audit_entry.h || $path == lanserver/authority.h ||
                $path == lanserver/testing/* ]] ;;
    *) return 0 ;;
  esac
}

# The part of the console a file or an include path is in.
console_part() {
  case "$1" in
    console/app/*) echo app ;;
    console/ui/*) echo ui ;;
    console/graph/qt/*) echo graph/qt ;;
    console/graph/*) echo graph ;;
    *) echo core ;;
  esac
}

console_allowed() {  # from-part to-part -> 0 when allowed
  local from=$1 to=$2
  case "$from" in
    app) return 0 ;;
    ui) [[ $to != app ]] ;;
    graph/qt) [[ $to == core || $to == graph || $to == graph/qt ]] ;;
    graph) [[ $to == graph ]] ;;
    core) [[ $to == core ]] ;;
  esac
}

ours='^(platform|lanserver|protocol|service|tools|replay|console|pam|bench|fuzz)/'
bad=0
for folder in platform lanserver protocol service tools replay console pam; do
  [ -d "$folder" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    path=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    if [[ $path == ../* || $path == */../* || $path == ./* ]]; then
      echo "$file:$line: include by a relative path: $path"
      bad=1
    elif [[ $path =~ $ours ]] && ! allowed "$folder" "$path"; then
      echo "$file:$line: $folder/ may not include $path"
      bad=1
    elif [[ $folder == console && $path == console/* ]]; then
      from=$(console_part "$file")
      if ! console_allowed "$from" "$(console_part "$path")"; then
        where=console/$from/
        [ "$from" = core ] && where=console/
        echo "$file:$line: $where may not include $path"
        bad=1
      fi
    elif [ "$folder" = lanserver ]; then
      mine=$(backend_of "$file")
      theirs=$(backend_of "$path")
      if [[ -n $mine && -n $theirs && $mine != "$theirs" ]]; then
        echo "$file:$line: backend $mine/ may not include another backend: $path"
        bad=1
      fi
    fi
  done < <(grep -rnE --include='*.c' --include='*.cc' --include='*.h' --include='*.cpp' --include='*.hpp' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" || true)
done
if [ "$bad" -ne 0 ]; then
  echo "check_layering: the arrows above break the layering (see HACKING.md)" >&2
  exit 1
fi
