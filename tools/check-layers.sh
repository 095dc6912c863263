#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The house's arrows point down: fails on an #include of a higher room's
# header, or of a room on the same floor other than those allowed.
#   platform/, desktop/   the ground (platform/ may lean on desktop/, not back)
#   link/                 every window's link to the peer
#   chat/ transfer/ picture/   the windows' rooms, apart from each other,
#                         but that pictures travel as the stream messages
#                         of transfer/ (never through its windows)
#   app/                  the top, which knows them all
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
    case "$1" in
    desktop) echo "desktop" ;;
    platform) echo "platform desktop" ;;
    link) echo "link platform desktop" ;;
    chat | transfer) echo "$1 link platform desktop" ;;
    picture) echo "picture transfer link platform desktop" ;;
    app) echo "app chat transfer picture link platform desktop" ;;
    esac
}

status=0
for room in desktop platform link chat transfer picture app; do
    ok=" $(allowed "$room") "
    while IFS=: read -r file line include; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$include")
        case "$target" in
        desktop | platform | link | chat | transfer | picture | app) ;;
        *) continue ;;
        esac
        if [[ "$ok" != *" $target "* ]] || { [ "$room" = picture ] && [[ "$include" =~ transfer/(sendform|receiveform|speedline)\.h ]]; }; then
            echo "$file:$line: $room/ must not include $target/: $include"
            status=1
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' -r "$room" --include='*.h' --include='*.cpp' || true)
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
