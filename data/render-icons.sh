#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the PNG sizes of the icon from icons/tamsi.svg (needs rsvg-convert,
# Debian package librsvg2-bin). Run after changing the drawing; the PNGs are committed.
set -euo pipefail
cd "$(dirname "$0")/icons"
for size in 16 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert -w "$size" -h "$size" tamsi.svg -o "${size}x${size}/tamsi.png"
done
