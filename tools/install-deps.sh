#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what Tamsi needs to build, package, run and test on Debian 12 and 13; skips what is there.
# What building needs is the package's Build-Depends in debian/control, so the two can't drift.
set -euo pipefail
cd "$(dirname "$0")/.."
# Run: the windows' Ming font and Qt's own texts in Chinese. Tests: a display,
# a Wayland desktop with Qt's Wayland plugin and XWayland, pictures, a raw peer, the validators of the desktop files, the manual page
# and the package, a watch on the display's window requests, a little LAN
# with mDNS daemons of its own, the accessibility bus and its reader, ufw's
# profile parser, a notification server, fakecam (gcc, libjpeg) for the
# camera tests, and a PipeWire daemon with WirePlumber for the PipeWire
# camera's.
packages=(fonts-arphic-uming qt6-translations-l10n
          xvfb weston qt6-wayland xwayland xdotool imagemagick socat
          desktop-file-utils appstream groff-base lintian file libx11-dev
          iptables avahi-daemon dbus-daemon iproute2 util-linux
          at-spi2-core python3-pyatspi ufw dunst
          gcc libjpeg62-turbo-dev
          pipewire pipewire-bin libspa-0.2-modules wireplumber)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
build_ready=true
command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps 2>/dev/null || build_ready=false
if [ ${#missing[@]} -gt 0 ] || ! $build_ready; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    export DEBIAN_FRONTEND=noninteractive
    $build_ready || $sudo apt-get build-dep -y --no-install-recommends ./
    [ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
