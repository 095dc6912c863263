#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs every test: the suite four at a
# time, up to five times each the tests where a race could show (label
# "repeated": copies side by side, the cameras, the flood) and the rest once;
# its runs on Wayland and the package test once; then the suite once more
# (not on Wayland), built with the address and undefined-behaviour
# sanitizers, failing on any report of theirs in any process the tests
# started.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/check-layers.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j4 --repeat until-fail:5 -L repeated -LE 'package|wayland'
ctest --test-dir build --output-on-failure -j4 -LE 'package|wayland|repeated'
# The same tests with the copies on Wayland, once. Debian 12's Qt Wayland
# client (6.4) can abort a copy, rarely, in its own frame-callback thread as a
# window hides (libwayland's "proxy->refcount > 0" assertion): a test that
# fails here gets one more run, these tests only.
ctest --test-dir build --output-on-failure -j4 -L wayland --repeat until-pass:2
ctest --test-dir build --output-on-failure -L package

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSI_SANITIZE=ON
cmake --build build-sanitize
reports="$PWD/build-sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
status=0
ctest --test-dir build-sanitize --output-on-failure -j4 -LE 'package|wayland' || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "== $report"
        cat "$report"
    done
    echo "The sanitizers reported the faults above."
    exit 1
fi
exit $status
