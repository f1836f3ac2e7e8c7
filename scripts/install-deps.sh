#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run, test and
# benchmark. Idempotent; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev libmariadb-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev
  # python3 gives /usr/bin/python3 (with sqlite3 and zlib), which runs the
  # SMTP and CubeSQL test servers
  mariadb-server python3 python3-aiosmtpd openssl
  sqlite3 sqlite3-tools
  xvfb xauth imagemagick fonts-dejavu-core libxcb1-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is already installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
