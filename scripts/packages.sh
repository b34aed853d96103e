#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need,
# when any of them is missing. Quiet when everything is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libboost-dev zlib1g-dev libdeflate-dev libsqlite3-dev sqlite3 libmariadb-dev
  libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client
  python3 python3-xlrd python3-olefile python3-xlwt python3-aiosmtpd
  libmimalloc-dev clang-format libarchive-tools libsystemd-dev systemd
  python3-prometheus-client
  curl wrk nginx php-fpm php-sqlite3 php-mysql
  default-jdk-headless libapache-poi-java libxerial-sqlite-jdbc-java
  libreoffice-calc-nogui chromium
)
# The JavaScript client's tests run on Node.js with npm; Debian's when the
# machine has no node of its own.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
log="$(mktemp)"
if ! { "${sudo_cmd[@]}" apt-get update -qq && \
       DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Package installation failed." >&2
  exit 1
fi
rm -f "$log"
