#!/usr/bin/env bash
# Installs what Gravelock needs on Debian 12, when it is missing. Without
# an argument: what building the programs and running the demo need
# (scripts/demo.sh). With --tests also what the tests, the benchmarks, the
# package check, the pictures and the printing test use, and the
# de_DE.UTF-8 locale the time-text tests run under (generated when run as
# root); the demo needs none of that, so a user who is not root can run it
# once the packages are installed. Safe to run again: it only installs
# what is not there yet.
set -euo pipefail
for_tests=0
for arg in "$@"; do
  case $arg in
    --tests) for_tests=1 ;;
    *) echo "setup: unknown argument $arg (only --tests)" >&2; exit 2 ;;
  esac
done

# Building the programs (the console included) and running the demo.
packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev zlib1g-dev libssl-dev libsystemd-dev
  libjansson-dev libsimdjson-dev libldap-dev libkrb5-dev prometheus-cpp-dev
  qt6-base-dev libgl-dev fonts-dejavu-core
  libpam0g-dev
)
# The tests, the benchmarks, the package check, the pictures and printing.
if [ "$for_tests" -eq 1 ]; then
  packages+=(
    git clang libclang-rt-14-dev clang-tidy
    libgtest-dev libgmock-dev libbenchmark-dev
    sqlite3 openssl
    systemd mandoc lintian logrotate mmdebstrap systemd-container
    locales tzdata util-linux procps
    systemd-journal-remote openssh-server openssh-client sshpass passwd
    xvfb xauth x11-apps imagemagick xfonts-base twm xdotool
    poppler-utils cups cups-client cups-bsd printer-driver-cups-pdf
  )
fi
# The service's reports: promtool (in prometheus) checks the metrics text;
# the notification examples are tried against a local SMTP sink (aiosmtpd,
# msmtp as sendmail) and a local HTTP sink (curl).
if [ "$for_tests" -eq 1 ]; then
  packages+=(prometheus python3-aiosmtpd msmtp curl)
fi
# The Samba backend's tests: two real domain controllers, their clients,
# and the journal's own transport between hosts.
if [ "$for_tests" -eq 1 ]; then
  packages+=(
    samba samba-ad-dc samba-ad-provision samba-dsdb-modules samba-vfs-modules winbind
    smbclient ldb-tools ldap-utils krb5-user libsasl2-modules-gssapi-mit
    systemd-journal-remote stunnel4 iproute2
    libpam-wrapper pamtester libpam-runtime python3
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The time texts must stay English under a German locale; the tests need it.
if [ "$for_tests" -eq 1 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ "$(id -u)" -eq 0 ]; then
    localedef -i de_DE -f UTF-8 de_DE.UTF-8
  else
    echo "setup: locale de_DE.UTF-8 missing (run as root to generate it)" >&2
    exit 1
  fi
fi
