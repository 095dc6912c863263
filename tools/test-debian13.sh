#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and tests Tamsi on Debian 13 from a Debian 12 (or 13) machine, as a
# newcomer would on a fresh Debian 13: a new root made with mmdebstrap in
# build-debian13/ from the package mirror this machine uses, the sources copied
# into it, then there the README's tools/install-deps.sh, the build, the whole
# suite once (the package test among it: dpkg-buildpackage and lintian) and
# the metainfo's validator. Fails on any compiler or CMake warning, any failed
# test, a lintian error or an invalid metainfo. Needs root.
#
# Everything runs in a mount and process namespace of its own: the mounts the
# root needs and every daemon a test left behind go when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# Inside the new root: what a newcomer runs, and the checks.
if [ "${1:-}" = --inside ]; then
    step() { echo "== $1 ($((SECONDS - began)) s)"; began=$SECONDS; }
    began=$SECONDS
    tools/install-deps.sh
    step "tools/install-deps.sh"
    # Every warning at once, the compiler's, the linker's and CMake's.
    { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -- -k 0; } 2>&1 | tee build.log
    step "build"
    if grep -qi 'warning' build.log; then
        echo "The build on Debian 13 printed warnings:"
        grep -i 'warning' build.log
        exit 1
    fi
    appstreamcli validate --no-net --pedantic --strict build/data/org.tamsi.Tamsi.metainfo.xml
    # The whole suite once, the package test among it (dpkg-buildpackage and
    # lintian, which fails on any tag it prints).
    status=0
    ctest --test-dir build --output-on-failure -j4 || status=$?
    step "the suite"
    # A tool that is missing here is missing from tools/install-deps.sh.
    if grep -E 'SKIP|not run' build/Testing/Temporary/LastTest.log | grep -E 'missing|install-deps'; then
        echo "Tests above were skipped for want of a tool on Debian 13."
        status=1
    fi
    exit $status
fi

[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
release=trixie
root="$PWD/build-debian13/root"

# The machine's own Debian mirror: the URI of the first source of its own
# release (one-line or deb822 lists), and of its security archive if any.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                            print $i, $(i + 1) }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'function flush() { if (deb && uri != "") { n = split(suites, s, " ");
                                    for (k = 1; k <= n; k++) print uri, s[k] }
                                deb = 0; uri = ""; suites = "" }
             /^[ \t]*$/ { flush(); next }
             /^#/ { next }
             tolower($1) == "types:" { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
             tolower($1) == "uris:" { uri = $2 }
             tolower($1) == "suites:" { $1 = ""; suites = $0 }
             END { flush() }' "$f"
    done
}
mirror=$(sources | awk -v s="$codename" '$2 == s { print $1; exit }')
security=$(sources | awk -v s="$codename-security" '$2 == s { print $1; exit }')
if [ -z "$mirror" ]; then
    echo "No Debian mirror for $codename in the machine's apt sources." >&2
    exit 1
fi

command -v mmdebstrap >/dev/null || {
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap
}

# A fresh root each run: CI starts from a fresh clone, and a developer's run
# must not build on what a previous one installed.
start=$(date +%s)
if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "Something is mounted in $root: not removed." >&2
    exit 1
fi
rm -rf --one-file-system "$root"
mkdir -p "$(dirname "$root")"
lists=("deb $mirror $release main" "deb $mirror $release-updates main")
[ -z "$security" ] || lists+=("deb $security $release-security main")
mmdebstrap --variant=apt --include=ca-certificates "$release" "$root" "${lists[@]}"
echo "== Debian 13 root made in $(($(date +%s) - start)) s"

# The sources as a fresh clone has them: no build folders, no package build's leftovers.
mkdir -p "$root/src/tamsi"
tar -C . --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . | tar -C "$root/src/tamsi" -xf -
# And the camera tests' fake device from the shared tools beside the checkout.
if [ -d ../shared/tools ]; then
    mkdir -p "$root/src/shared"
    cp -r ../shared/tools "$root/src/shared/"
fi

unshare --mount --pid --fork --kill-child --propagation private bash -euo pipefail -c '
    root=$1
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        bash -c "cd /src/tamsi && tools/test-debian13.sh --inside"
' debian13 "$root"
echo "== Debian 13 stage passed in $(($(date +%s) - start)) s"
