#!/usr/bin/env bash
# The time from a wrong password on the second controller to the account
# being refused there, median and p99 over GRAVELOCK_SAMBA_LOCKS locks
# (default 50), on the same two real controllers as scripts/samba_e2e.sh
# (root; a few minutes). Goal: p99 under 10 s, the bound the README states.
#   bench/samba_lock_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
GRAVELOCK_SAMBA_LOCKS=${GRAVELOCK_SAMBA_LOCKS:-50} exec scripts/samba_e2e.sh "${1:-build/debug}"
