#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the controller, and any
# further Debian packages named on the command line.
set -euo pipefail
pkgs=(build-essential cmake pkg-config
      ninja-build
      qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5svg5-dev libqcustomplot-dev
      fonts-noto-cjk fonts-dejavu-core
      openssl ca-certificates srecord
      qttranslations5-l10n
      "$@")
# One look into the package database for all of them (no further process per package: on a busy
# machine each costs a noticeable part of a second); the package manager is asked only for what is
# missing.
declare -A installed=()
while read -r name want ok state; do
  [ "$want $ok $state" = "install ok installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
