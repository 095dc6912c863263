#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets with clang and runs each in turn for SECONDS,
# then prints the executions and findings of every target.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]      (default: 60 s, all targets)
#
# TAMSI_FUZZ_BUILD names the build folder (default: build-fuzz in the source
# folder). The corpus grows in BUILD/fuzz-corpus/TARGET from run to run;
# findings (crash-*, leak-*, timeout-*, oom-*) go to BUILD/fuzz-findings/TARGET.
# An input that runs longer than 10 s or takes more than 2 GiB is a finding.
set -euo pipefail

seconds=${1:-60}
shift || true
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${TAMSI_FUZZ_BUILD:-$source_dir/build-fuzz}
all_targets=(controlmessage streamheader cp950 jpeg bitmap rate)
targets=("${all_targets[@]}")
[ $# -eq 0 ] || targets=("$@")

# Inputs long enough for what each parser takes: a whole name field of the
# stream header, a many-scan picture, a long progress message.
max_len() {
    case $1 in
    controlmessage) echo 65536 ;;
    streamheader) echo 24576 ;;
    jpeg) echo 32768 ;;
    bitmap) echo 16384 ;;
    *) echo 4096 ;;
    esac
}

have_libfuzzer() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local probe
    probe=$(mktemp -d)
    printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }\n' >"$probe/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
    local result=$?
    rm -rf "$probe"
    return $result
}

if ! have_libfuzzer; then
    echo "Installing clang and its libFuzzer runtime (Debian packages clang, libclang-rt-dev)..."
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y clang libclang-rt-dev
    have_libfuzzer || { echo "clang++ -fsanitize=fuzzer still does not link" >&2; exit 1; }
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTAMSI_HARDENING=OFF >/dev/null
cmake --build "$build_dir" --target tamsi_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export QT_QPA_PLATFORM=offscreen

summary=()
for name in "${targets[@]}"; do
    target=fuzz_$name
    corpus=$build_dir/fuzz-corpus/$name
    findings=$build_dir/fuzz-findings/$name
    log=$build_dir/fuzz-logs/$name.log
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    seeds=()
    [ -d "$source_dir/tests/fuzz/seeds/$name" ] && seeds=("$source_dir/tests/fuzz/seeds/$name")
    before=$(ls "$findings" | wc -l)

    echo "== $target for $seconds s (log: $log)"
    set +e
    "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len "$name")" -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" "${seeds[@]}" >"$log" 2>&1
    status=$?
    set -e

    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    found=$(($(ls "$findings" | wc -l) - before))
    line="$target: ${executions:-?} executions, $found findings (exit $status)"
    echo "$line"
    if [ "$found" -gt 0 ]; then
        ls -t "$findings" | head -n "$found" | sed "s|^|    $findings/|"
        grep -m 3 -E '^(==[0-9]+==ERROR|SUMMARY|property failed)|runtime error' "$log" | sed 's/^/    /' || true
    fi
    summary+=("$line")
done

echo
echo "== Summary"
printf '%s\n' "${summary[@]}"
