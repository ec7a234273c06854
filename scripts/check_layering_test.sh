#!/usr/bin/env bash
# Tests of check_layering.sh on small trees made for each case: an allowed
# arrow passes, each kind of forbidden one fails, and the real tree passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/check_layering.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case: file, include line, expected exit code
run_case() {
  local file=$1 include=$2 want=$3
  local tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// a file\n%s\n' "$include" >"$tree/$file"
  local got=0
  "$check" "$tree" >"$work/out" 2>&1 || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $file with '$include': exit $got, expected $want"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

run_case platform/a.cc '#include "platform/b.h"' 0
run_case platform/a.cc '#include <vector>' 0
run_case platform/a.h '#include "lanserver/lanserver.h"' 1
run_case platform/testing/a.h '#include "service/monitor.h"' 1
run_case lanserver/a.cc '#include "platform/coding.h"' 0
run_case lanserver/a.cc '#include "protocol/message.h"' 1
run_case lanserver/a.cc '#include "lanserver/host/host_backend.h"' 0
run_case lanserver/host/a.cc '#include "lanserver/records.h"' 0
run_case lanserver/host/a.cc '#include "lanserver/host/testing/fake.h"' 0
run_case lanserver/host/a_test.cc '#include "lanserver/testing/fake_lanserver.h"' 0
run_case lanserver/host/a.cc '#include "lanserver/embedded/embedded_domain.h"' 1
run_case lanserver/embedded/a.h '#include "lanserver/host/auth_log.h"' 1
run_case lanserver/host/testing/a.h '#include "lanserver/samba/samba_backend.h"' 1
run_case lanserver/samba/a.cc '#include "lanserver/embedded/sqlite_stmt.h"' 1
run_case protocol/a.cc '#include "lanserver/lanserver.h"' 1
run_case protocol/a.cc '  #  include "service/state.h"' 1
run_case service/a.cc '#include "protocol/message.h"' 0
run_case service/a.cc '#include "lanserver/testing/fake_lanserver.h"' 0
run_case service/a_test.cc '#include "tools/testing/program.h"' 1
run_case tools/a.cc '#include "lanserver/backend.h"' 0
run_case tools/a.cc '#include "service/monitor.h"' 1
run_case tools/a.cc '#include "console/main_window.h"' 1
run_case replay/a.cc '#include "service/monitor.h"' 0
run_case replay/a.cc '#include "lanserver/host/auth_log.h"' 0
run_case replay/a.cc '#include "tools/report.h"' 1
run_case service/a.cc '#include "replay/replay_run.h"' 1
run_case tools/a.cc '#include "replay/replay_run.h"' 1
run_case service/a.cc '#include "console/main_window.h"' 1
run_case console/a.cc '#include "protocol/client.h"' 0
run_case console/a.cc '#include "lanserver/lanserver.h"' 0
run_case console/a.cc '#include "lanserver/records.h"' 0
run_case console/a.cc '#include "lanserver/embedded/embedded_domain.h"' 1
run_case console/a.cc '#include "lanserver/host/host_backend.h"' 1
run_case console/a.cc '#include "service/state.h"' 1
run_case console/a.cc '#include "tools/report.h"' 1
run_case console/graph/a.cc '#include "service/monitor.h"' 1
run_case console/graph/a.cc '#include "console/graph/b.h"' 0
run_case console/a.cc '#include "ui_main_window.h"' 0
# The console's parts, one way down.
run_case console/app/a.cc '#include "console/ui/main_window.h"' 0
run_case console/app/a.cc '#include "console/graph/qt/console_graph.h"' 0
run_case console/ui/a.cc '#include "console/graph/qt/console_graph.h"' 0
run_case console/ui/a.cc '#include "console/requests.h"' 0
run_case console/ui/a.cc '#include "console/app/startup.h"' 1
run_case console/graph/qt/a.cc '#include "console/requests.h"' 0
run_case console/graph/qt/a.cc '#include "console/graph/sampler.h"' 0
run_case console/graph/qt/a.cc '#include "console/ui/show_error.h"' 1
run_case console/graph/qt/a.cc '#include "console/app/startup.h"' 1
run_case console/graph/a.cc '#include "console/ui/main_window.h"' 1
run_case console/graph/a.cc '#include "console/graph/qt/qpainter_surface.h"' 1
run_case console/graph/testing/a.h '#include "console/ui/main_window.h"' 1
run_case console/a.cc '#include "console/ui/main_window.h"' 1
run_case console/a.cc '#include "console/graph/sampler.h"' 1
run_case console/a.cc '#include "console/testing/service_fixture.h"' 0
run_case service/a.cc '#include "../tools/report.h"' 1
run_case bench/a.cc '#include "tools/report.h"' 0
run_case pam/a.c '#include "pam/frames.h"' 0
run_case pam/a.c '#include "platform/coding.h"' 1
run_case pam/a.h '#include "service/state.h"' 1
run_case service/a.cc '#include "pam/frames.h"' 0
run_case service/a.cc '#include "pam/module_logic.h"' 1
run_case lanserver/a.cc '#include "pam/frames.h"' 1

# The tree itself keeps to the layering.
if ! "$check" "$here/.." >"$work/out" 2>&1; then
  echo "FAIL: the repository breaks the layering:"
  cat "$work/out"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures layering case(s) failed"
  exit 1
fi
echo "layering cases passed"
