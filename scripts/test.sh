#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the include arrows
# between folders (scripts/check_layering.sh), builds Debug and Release with
# -Werror and runs the suite on both (and holds every function of the
# programs to 80 lines, scripts/check_function_size.sh), runs it again
# under ASan+UBSan, the service and protocol tests under TSan, the service
# killed with SIGKILL 100 times while failures are written (the figures
# printed), prints the
# graph onto a real cups-pdf queue of a private cupsd, builds and
# checks the Debian package (scripts/package.sh: unit, manual pages,
# lintian, an install into a scratch root), and each fuzz harness for a
# short, bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

jobs=$(nproc)
# Each harness 20 s; 10 s on a machine of two cores or fewer, where the
# whole run must still end within half an hour.
if [ "$jobs" -le 2 ]; then fuzz_seconds=${GRAVELOCK_FUZZ_SECONDS:-10}; else fuzz_seconds=${GRAVELOCK_FUZZ_SECONDS:-20}; fi
export GTEST_COLOR=no
# The console's window tests never need a display.
export QT_QPA_PLATFORM=offscreen

stage() { printf '\n==== %s ====\n' "$*"; }

# Most tests wait (for the service's checks, time-outs, other processes)
# far more than they compute: on a small machine four run at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
run_ctest() {  # preset [ctest args...]
  local preset=$1; shift
  ctest --test-dir "build/$preset" --output-on-failure -j "$test_jobs" --timeout 300 "$@"
}

stage "Layering (include arrows between folders)"
scripts/check_layering.sh

stage "Debug build and tests"
scripts/build.sh debug
run_ctest debug

stage "Function sizes (none of the programs' over 80 lines)"
scripts/check_function_size.sh build/debug

stage "Kill loop: gravemon killed with SIGKILL 100 times while failures are written"
GRAVELOCK_KILL_ROUNDS=100 timeout 600 build/debug/service/resume_kill_loop_test \
  --gtest_brief=1

stage "Printing onto a real print queue (private cupsd, a cups-pdf queue)"
timeout 300 scripts/print_queue_test.sh build/debug

# The host backend's end-to-end run spends two of its three minutes
# waiting for the forgive sweep: it runs beside the Release stage, and its
# output and result come after that stage. Should this script stop before
# then, it still waits for the run (which restores what it changed).
stage "Host backend end to end (root, private sshd on loopback), beside the Release stage"
host_log=$(mktemp /tmp/gravelock-host-e2e.XXXXXX)
scripts/host_e2e.sh build/debug >"$host_log" 2>&1 &
host_pid=$!
# The PAM module in real stacks (pamtester, sshd) with the real service,
# in a private mount namespace; it too mostly waits for a forgive sweep.
stage "PAM module in real stacks (root, private mount namespace), beside the Release stage"
pam_log=$(mktemp /tmp/gravelock-pam-stack.XXXXXX)
timeout 400 pam/pam_stack_test.sh build/debug >"$pam_log" 2>&1 &
pam_pid=$!
trap 'wait "$host_pid" "$pam_pid" 2>/dev/null; rm -f "$host_log" "$pam_log"' EXIT

stage "Release build and tests"
scripts/build.sh release
run_ctest release

stage "Host backend end to end: its output"
host_rc=0
wait "$host_pid" || host_rc=$?
cat "$host_log"
[ "$host_rc" -eq 0 ] || { echo "host e2e failed (exit $host_rc)"; exit 1; }

stage "PAM module in real stacks: its output"
pam_rc=0
wait "$pam_pid" || pam_rc=$?
cat "$pam_log"
trap - EXIT
rm -f "$host_log" "$pam_log"
[ "$pam_rc" -eq 0 ] || { echo "PAM stack test failed (exit $pam_rc)"; exit 1; }

# The Samba backend's end-to-end run (two real controllers in namespaces of
# its own) also spends most of its time waiting for the forgive sweep: it
# runs beside the package and ASan stages, its output after them.
stage "Samba backend end to end (root, two controllers in namespaces), beside the next two stages"
samba_log=$(mktemp /tmp/gravelock-samba-e2e.XXXXXX)
timeout 900 scripts/samba_e2e.sh build/debug >"$samba_log" 2>&1 &
samba_pid=$!
trap 'wait "$samba_pid" 2>/dev/null; rm -f "$samba_log"' EXIT

stage "Debian package: unit, manual pages, lintian, install into a scratch root"
timeout 900 scripts/package.sh

stage "ASan+UBSan build and tests"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp run_ctest asan

stage "Samba backend end to end: its output"
samba_rc=0
wait "$samba_pid" || samba_rc=$?
cat "$samba_log"
trap - EXIT
rm -f "$samba_log"
[ "$samba_rc" -eq 0 ] || { echo "samba e2e failed (exit $samba_rc)"; exit 1; }

stage "TSan build, platform, LAN Server, service, protocol and console request tests"
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest tsan -L '^(service_test|pipe_server_test|protocol_test|platform_test|lanserver_test|lanserver_embedded_test|lanserver_host_test|lanserver_samba_test|console_graph_test|console_test)$'

stage "Fuzz harnesses, ${fuzz_seconds}s each"
scripts/build.sh fuzz
shopt -s nullglob
for harness in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$harness")
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "fuzzing $name"
  "$harness" -max_total_time="$fuzz_seconds" -max_len=2048 -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$name-" "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done

stage "All tests passed"
