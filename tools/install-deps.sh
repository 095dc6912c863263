#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what Tamsi needs to build, package, run and test on Debian 12; skips what is there.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libjpeg-dev libv4l-dev libgl-dev
          fonts-arphic-uming xvfb xdotool imagemagick socat
          desktop-file-utils appstream dpkg-dev file iptables
          libavahi-client-dev avahi-daemon dbus-daemon iproute2 util-linux
          gcc libjpeg62-turbo-dev) # gcc and libjpeg for fakecam, which the camera tests run under
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
