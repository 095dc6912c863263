#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test program with the copies it starts on a Wayland desktop of its
# own: a headless weston with a runtime folder of its own, so that tests run
# side by side and beside the user's session keep apart. Exits 77 (skipped)
# where weston or Qt's Wayland plugin is missing.
#
#   onweston.sh [--xwayland] PROGRAM [ARGUMENT...]
#
# --xwayland: the copies are X11 clients of the desktop's XWayland instead,
# as they are on a Wayland desktop without Qt's Wayland plugin.
set -eu
xwayland=false
if [ "${1:-}" = --xwayland ]; then
    xwayland=true
    shift
fi
command -v weston >/dev/null || { echo "weston missing: not run on Wayland"; exit 77; }
if $xwayland; then
    command -v Xwayland >/dev/null || { echo "Xwayland missing: not run through XWayland"; exit 77; }
else
    qtplugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
    [ -e "$qtplugins/platforms/libqwayland-generic.so" ] || { echo "qt6-wayland missing: not run on Wayland"; exit 77; }
fi

# Weston 14's XWayland window manager pairs a window hidden at once after
# being shown with its old surface, and aborts when the window is shown
# again: a file window that flashes by for a small file brings it down.
if $xwayland; then
    major=$(weston --version 2>/dev/null | sed -n 's/^weston \([0-9]*\)\..*/\1/p')
    if [ "${major:-0}" = 14 ]; then
        echo "weston 14 aborts on an XWayland window shown again: not run through XWayland"
        exit 77
    fi
fi

# XWayland binds its X11 socket in /tmp/.X11-unix, which only a desktop
# machine's start-up makes: a fresh machine or container has none.
if $xwayland && [ ! -d /tmp/.X11-unix ]; then
    mkdir -m 1777 /tmp/.X11-unix 2>/dev/null || [ -d /tmp/.X11-unix ] || { echo "can't make /tmp/.X11-unix"; exit 1; }
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/tamsi-weston.XXXXXX")
chmod 700 "$runtime"
weston_pid=
finish() {
    [ -z "$weston_pid" ] || { kill "$weston_pid" 2>/dev/null; wait "$weston_pid" 2>/dev/null || true; }
    rm -rf "$runtime"
}
trap finish EXIT
trap 'exit 143' TERM INT

extra=
! $xwayland || extra=--xwayland
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket=wayland-tamsi --idle-time=0 \
    --no-config --log="$runtime/weston.log" $extra &
weston_pid=$!
tries=0
until [ -S "$runtime/wayland-tamsi" ] && { ! $xwayland || grep -q "xserver listening on display" "$runtime/weston.log"; }; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 "$weston_pid" 2>/dev/null; then
        echo "weston did not start:"
        cat "$runtime/weston.log" 2>/dev/null || true
        exit 1
    fi
    sleep 0.05
done

# The socket by its whole path: copies that get a runtime folder of their
# own still reach it.
export WAYLAND_DISPLAY="$runtime/wayland-tamsi"
export XDG_RUNTIME_DIR="$runtime"
export TAMSI_PEER_PLATFORM=wayland
if $xwayland; then
    DISPLAY=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$runtime/weston.log" | head -n 1)
    export DISPLAY
    export TAMSI_PEER_PLATFORM=xcb
fi
# A headless weston has no seat: Qt's text-input context dereferences the
# missing one when a key reaches a line edit, so the copies use no input method.
export QT_IM_MODULE=none
"$@"
