#!/usr/bin/env bash
# The console's printing onto a real print queue: a private cupsd (started
# by hand, no browsing, on a socket in a scratch directory, stopped by its
# pid), a cups-pdf queue whose PDFs go to that directory, and
# print_queue_check printing the live graph and a capture through the
# console's own print code. Passes when two PDFs appear whose text holds
# "Logons" and each graph's server name.
#
# Usage: scripts/print_queue_test.sh [build dir]   (default build/debug)
# With PRINT_PAGE_PNG=file the printed page of the live graph is also
# rendered to that picture (the README's, docs/printed-page.png).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
check=$build/console/print_queue_check
[ -x "$check" ] || { echo "print_queue_test: $check is not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "print_queue_test: cupsd and its cups-pdf backend need root" >&2; exit 1; }

work=$(mktemp -d /tmp/gvkcups.XXXXXX)
chmod 0755 "$work"
queue=gvk$$
# cups-pdf takes an instance's settings from /etc/cups/cups-pdf-NAME.conf,
# NAME from the device URI cups-pdf:/NAME.
pdfconf=/etc/cups/cups-pdf-$queue.conf
cupsd_pid=
cleanup() {
  [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2>/dev/null && wait "$cupsd_pid" 2>/dev/null || true
  rm -f "$pdfconf"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{spool,tmp,cache,state,out,pdfspool,profile}
chmod 0755 "$work/out" "$work/pdfspool"
chmod 1777 "$work/tmp"  # the filters run as lp and write their temporary files here
cat >"$work/cupsd.conf" <<CONF
Listen $work/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
cat >"$work/cups-files.conf" <<CONF
ServerRoot $work
RequestRoot $work/spool
TempDir $work/tmp
CacheDir $work/cache
StateDir $work/state
AccessLog $work/access_log
ErrorLog $work/error_log
PageLog $work/page_log
SystemGroup root
Sandboxing Relaxed
CONF
printf 'Out %s\nAnonDirName %s\nSpool %s\nUserUMask 0022\nGrp root\n' \
  "$work/out" "$work/out" "$work/pdfspool" >"$pdfconf"

# Any command that fails names its line, with cupsd's own words.
failed() {
  echo "print_queue_test: failed at line $1" >&2
  tail -20 "$work/cupsd.out" "$work/error_log" >&2 2>/dev/null || true
}
trap 'failed $LINENO' ERR

cupsd -f -c "$work/cupsd.conf" -s "$work/cups-files.conf" >"$work/cupsd.out" 2>&1 &
cupsd_pid=$!
export CUPS_SERVER=$work/cups.sock
up=
for _ in $(seq 300); do
  lpstat -r >/dev/null 2>&1 && { up=1; break; }
  sleep 0.1
done
[ -n "$up" ] || { failed "$LINENO (cupsd not answering after 30 s)"; exit 1; }
# pdftocairo turns the PDF into PostScript with its text intact, so
# pdftotext still finds the words in the PDF cups-pdf makes of it.
# A scheduler that answers may still be reading its set-up: the queue is
# asked for up to three times, each refusal shown.
added=
for _ in 1 2 3; do
  if lpadmin -p "$queue" -E -v "cups-pdf:/$queue" -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd \
    -o pdftops-renderer-default=pdftocairo 2>"$work/lpadmin.err"; then
    added=1
    break
  fi
  echo "print_queue_test: lpadmin: $(cat "$work/lpadmin.err")" >&2
  sleep 1
done
[ -n "$added" ] || { failed "$LINENO (no queue)"; exit 1; }

QT_QPA_PLATFORM=offscreen GRAVELOCK_BEEP_LOG=$work/beeps.log "$check" "$queue" "$work/profile"

# Both jobs end as PDFs in the queue's directory. cups-pdf creates a PDF
# before it has written it out, so a file counts only once the queue has
# no job left and the file ends with its trailer.
pdfs_done() {
  [ "$(find "$work/out" -name '*.pdf' | wc -l)" -ge 2 ] || return 1
  [ -z "$(lpstat -o "$queue" 2>/dev/null)" ] || return 1
  local pdf
  while IFS= read -r pdf; do
    tail -c 64 "$pdf" | grep -q '%%EOF' || return 1
  done < <(find "$work/out" -name '*.pdf')
}
for _ in $(seq 600); do
  pdfs_done && break
  sleep 0.1
done
mapfile -t pdfs < <(find "$work/out" -name '*.pdf' | sort)
if [ "${#pdfs[@]}" -lt 2 ]; then
  echo "print_queue_test: ${#pdfs[@]} PDF(s) instead of 2" >&2
  lpstat -W all -o "$queue" >&2 || true
  tail -20 "$work/error_log" >&2 || true
  exit 1
fi
text=$(for pdf in "${pdfs[@]}"; do pdftotext "$pdf" -; done)
for want in Logons '\\QUEUELIVE' '\\QUEUECAPTURE'; do
  grep -qF -- "$want" <<<"$text" || { echo "print_queue_test: no \"$want\" in the printed pages" >&2; echo "$text" >&2; exit 1; }
done
if [ -n "${PRINT_PAGE_PNG:-}" ]; then
  for pdf in "${pdfs[@]}"; do
    if pdftotext "$pdf" - | grep -qF '\\QUEUELIVE'; then
      pdftoppm -png -r 60 -singlefile "$pdf" "${PRINT_PAGE_PNG%.png}"
      echo "print_queue_test: wrote $PRINT_PAGE_PNG"
    fi
  done
fi
echo "print_queue_test: the live graph and a capture printed on $queue (${#pdfs[@]} PDFs)"
