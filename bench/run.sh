#!/usr/bin/env bash
# Benchmarks cabdump on generated inputs against `cat FILE > /dev/null`, on a warm page cache.
# Usage: bench/run.sh [RUNS]     (RUNS per program and case, default 7; alternating runs)
# Builds the release preset, writes the inputs into a temporary folder (about 1.6 GB), prints a
# table of median times, throughput, the cabdump/cat ratio and cabdump's peak resident memory,
# then, where strace and valgrind are installed, system call counts and instructions per entry.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}

cmake --preset release >/dev/null
cmake --build --preset release --target cabdump make_inputs measure >/dev/null
tool=$PWD/build/release/cabdump
measure=$PWD/build/release/bench/measure
dir=$(mktemp -d "${TMPDIR:-/tmp}/cabdump-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
build/release/bench/make_inputs "$dir"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-16s %9s %10s %10s %10s %7s %9s\n' case MiB cat_s cabdump_s MB/s ratio peak_KiB
for name in random_1g.bin m_256m.bin mscf_256m.bin files_65535.cab small_1k.bin packed_36.bin overlap_32k.bin; do
  file=$dir/$name
  cat "$file" >/dev/null; cat "$file" >/dev/null; "$tool" "$file" >/dev/null 2>&1
  : >"$dir/cat.t"; : >"$dir/tool.t"; : >"$dir/tool.m"
  for ((r = 0; r < runs; r++)); do
    "$measure" cat "$file" | awk '{ print $1 }' >>"$dir/cat.t"
    "$measure" "$tool" "$file" >"$dir/one"
    awk '{ print $1 }' "$dir/one" >>"$dir/tool.t"
    awk '{ print $2 }' "$dir/one" >>"$dir/tool.m"
  done
  size=$(stat -c %s "$file")
  cat_s=$(median <"$dir/cat.t")
  tool_s=$(median <"$dir/tool.t")
  rss=$(sort -n "$dir/tool.m" | tail -n 1)
  awk -v n="$name" -v size="$size" -v c="$cat_s" -v t="$tool_s" -v m="$rss" 'BEGIN {
    printf "%-16s %9.2f %10.4f %10.4f %10.0f %7.2f %9d\n", n, size / 1048576, c, t, size / t / 1e6, t / c, m }'
done

if command -v strace >/dev/null; then
  echo
  echo "System calls (strace -c):"
  for name in random_1g.bin files_65535.cab packed_36.bin overlap_32k.bin; do
    strace -c -o "$dir/strace" "$tool" "$dir/$name" >/dev/null 2>&1
    chunks=$(( ($(stat -c %s "$dir/$name") + 32767) / 32768 ))
    awk -v n="$name" -v chunks="$chunks" '$NF == "total" { printf "  %-16s %8d calls, %.2f per 32768-byte chunk\n", n, $4, $4 / chunks }' "$dir/strace"
  done
  echo
  echo "Bytes read and written:"
  for name in packed_36.bin overlap_32k.bin files_65535.cab; do
    written=$(strace -e trace=read -o "$dir/reads" "$tool" "$dir/$name" 2>/dev/null | wc -c)
    awk -v n="$name" -v w="$written" '/^read\(/ { split($0, p, "= "); s += p[length(p)] } END {
      printf "  %-16s read %12d bytes, wrote %12d bytes\n", n, s, w }' "$dir/reads"
  done
fi

if command -v valgrind >/dev/null; then
  echo
  valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind" "$tool" "$dir/files_65535.cab" >/dev/null 2>"$dir/valgrind.log"
  awk '/^summary:/ { printf "Instructions for files_65535.cab (callgrind): %d in all, %.0f per file entry\n", $2, $2 / 65535 }' "$dir/callgrind"
fi
