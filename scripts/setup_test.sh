#!/usr/bin/env bash
# setup.sh run by a user who is not root, on a machine that has every
# package but not the de_DE.UTF-8 locale: without --tests it passes (the
# demo and the build need no locale), with --tests it stops and says why.
# The locale is hidden in a mount namespace of this test only, so the
# machine stays as it is. Needs root to make the namespace; exit 77 (skip)
# otherwise, or when the packages are not all installed yet.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
  echo "skipped: needs root, unshare and setpriv"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf -- "$out"' EXIT
chmod 0755 "$out"

# Runs setup.sh with the given arguments as nobody, the locales hidden;
# prints its exit code, its output goes to $out/log.
as_nobody_without_locales() {
  set +e
  unshare -m --propagation private bash -c '
    mount -t tmpfs tmpfs /usr/lib/locale || exit 90
    exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  ' _ bash "$src/scripts/setup.sh" "$@" >"$out/log" 2>&1
  echo $?
  set -e
}

rc=$(as_nobody_without_locales)
if grep -q "missing packages" "$out/log"; then
  echo "skipped: not every package is installed yet"; cat "$out/log"; exit 77
fi
[ "$rc" != 90 ] || { echo "cannot hide the locales"; exit 1; }
if [ "$rc" != 0 ]; then
  echo "FAIL: setup.sh without --tests stopped (exit $rc) for a user who is not root:"
  cat "$out/log"; exit 1
fi
rc=$(as_nobody_without_locales --tests)
if [ "$rc" != 1 ] || ! grep -q "locale de_DE.UTF-8 missing" "$out/log"; then
  echo "FAIL: setup.sh --tests should stop on the missing locale (exit $rc):"
  cat "$out/log"; exit 1
fi
rc=$(as_nobody_without_locales --bogus)
[ "$rc" = 2 ] || { echo "FAIL: an unknown argument should be exit 2 (got $rc)"; exit 1; }
echo "ok"
