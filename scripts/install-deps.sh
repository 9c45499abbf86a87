#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the controller, and any
# further Debian packages named on the command line.
set -euo pipefail
pkgs=(build-essential cmake pkg-config
      qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5svg5-dev libqcustomplot-dev
      fonts-noto-cjk fonts-dejavu-core
      openssl ca-certificates srecord
      qttranslations5-l10n
      "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
