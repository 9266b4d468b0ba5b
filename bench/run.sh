#!/usr/bin/env bash
# Benchmarks cabdump on generated inputs against `cat FILE > /dev/null`.
# Usage: bench/run.sh [RUNS]     (RUNS pairs per row, default 11; cat and cabdump alternate)
# Builds the release preset and writes the inputs into a temporary folder (about 2.2 GB, and 8 GiB
# more for a while for the sparse image written out in full; TMPDIR
# chooses where: the cold rows need a file system whose cached pages can be dropped, not tmpfs).
# Each row gives the median times of cat and cabdump, the median of the pairwise ratios
# cabdump/cat, and cabdump's largest peak resident memory. Rows:
#   warm, CPUs "all" (every CPU the process may use), 4, 2 and 1 (both commands under taskset);
#   cold: the file's pages dropped before each run of each command;
#   the search's worst cases (the byte 'M' repeated; packed rejected "MSCF" candidates);
#   listing-bound inputs, measured only;
#   an 8 GiB sparse image with 512 MiB of data in 8 extents, cold, against the same 512 MiB as a
#   dense file, cold, and its listing against that of the same image written out without holes.
# Then, where strace and valgrind are installed: system calls, bytes read and written, and the
# instructions per listed file entry.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}

cmake --preset release >/dev/null
cmake --build --preset release --target cabdump make_inputs measure >/dev/null
tool=$PWD/build/release/cabdump
measure=$PWD/build/release/bench/measure
dir=$(mktemp -d "${TMPDIR:-/tmp}/cabdump-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
build/release/bench/make_inputs "$dir"

# The CPUs this process may use, one per line.
cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
       awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }')
cpu_count=$(printf '%s\n' "$cpus" | wc -l)
first_cpus() { printf '%s\n' "$cpus" | head -n "$1" | paste -sd, -; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-16s %8s %6s %9s %10s %7s %9s\n' case MiB cpus cat_s cabdump_s ratio peak_KiB
# row NAME LABEL CPULIST COLD: RUNS alternating pairs; CPULIST empty for every CPU.
row() {
  local name=$1 label=$2 cpulist=$3 cold=$4 file=$dir/$1 pin=() drop=()
  [ -n "$cpulist" ] && pin=(taskset -c "$cpulist")
  [ "$cold" = cold ] && drop=(--drop "$file")
  if [ "$cold" = cold ] && ! "$measure" --drop "$file" true >/dev/null; then
    printf '%-16s %8s %6s  skipped: dropping cached pages does nothing on this file system\n' "$name" "" "$label"
    return
  fi
  cat "$file" >/dev/null; "$tool" "$file" >/dev/null 2>&1
  : >"$dir/pairs"
  for ((r = 0; r < runs; r++)); do
    c=$("$measure" "${drop[@]}" "${pin[@]}" cat "$file")
    t=$("$measure" "${drop[@]}" "${pin[@]}" "$tool" "$file" || true)
    echo "${c%% *} ${t%% *} ${t##* }" >>"$dir/pairs"
  done
  local size cat_s tool_s ratio rss
  size=$(stat -c %s "$file")
  cat_s=$(awk '{ print $1 }' "$dir/pairs" | median)
  tool_s=$(awk '{ print $2 }' "$dir/pairs" | median)
  ratio=$(awk '{ print $2 / $1 }' "$dir/pairs" | median)
  rss=$(awk '{ print $3 }' "$dir/pairs" | sort -n | tail -n 1)
  awk -v n="$name" -v l="$label" -v size="$size" -v c="$cat_s" -v t="$tool_s" -v q="$ratio" -v m="$rss" 'BEGIN {
    printf "%-16s %8.2f %6s %9.4f %10.4f %7.2f %9d\n", n, size / 1048576, l, c, t, q, m }'
}

last_cpu=$(printf '%s\n' "$cpus" | tail -n 1)
row random_1g.bin all "" warm
for n in 4 2; do
  [ "$cpu_count" -gt "$n" ] && row random_1g.bin "$n" "$(first_cpus "$n")" warm
done
row random_1g.bin 1 "$last_cpu" warm
row random_1g.bin cold "" cold
for name in m_256m.bin mscf_256m.bin; do
  row "$name" all "" warm
  row "$name" 1 "$last_cpu" warm
done
for name in files_65535.cab small_1k.bin packed_36.bin overlap_32k.bin; do
  row "$name" all "" warm
done

echo
echo "Sparse image, pages dropped before each run: sparse_8g.img against extents_512m.bin (the same data, dense)"
if "$measure" --drop "$dir/extents_512m.bin" true >/dev/null; then
  : >"$dir/pairs"
  for ((r = 0; r < runs; r++)); do
    s=$("$measure" --drop "$dir/sparse_8g.img" "$tool" "$dir/sparse_8g.img")
    d=$("$measure" --drop "$dir/extents_512m.bin" "$tool" "$dir/extents_512m.bin")
    echo "${s%% *} ${d%% *}" >>"$dir/pairs"
  done
  sparse_s=$(awk '{ print $1 }' "$dir/pairs" | median)
  dense_s=$(awk '{ print $2 }' "$dir/pairs" | median)
  ratio=$(awk '{ print $1 / $2 }' "$dir/pairs" | median)
  printf '  sparse %.4f s, dense 512 MiB %.4f s, ratio %.2f (median of %d pairs)\n' "$sparse_s" "$dense_s" "$ratio" "$runs"
else
  echo "  skipped: dropping cached pages does nothing on this file system"
fi
# The image without holes must list the same, but for the path.
cp --sparse=never "$dir/sparse_8g.img" "$dir/dense_8g.img"
if cmp -s <("$tool" "$dir/sparse_8g.img" 2>&1 | sed 's/sparse_8g\.img/IMAGE/') \
          <("$tool" "$dir/dense_8g.img" 2>&1 | sed 's/dense_8g\.img/IMAGE/'); then
  echo "  listing identical to that of the image without holes"
else
  echo "  LISTING DIFFERS from that of the image without holes"
fi
rm -f "$dir/dense_8g.img"

if command -v strace >/dev/null; then
  echo
  echo "System calls, every thread (strace -f -c):"
  for name in random_1g.bin files_65535.cab packed_36.bin overlap_32k.bin; do
    strace -f -c -o "$dir/strace" "$tool" "$dir/$name" >/dev/null 2>&1
    blocks=$(( ($(stat -c %s "$dir/$name") + 262143) / 262144 ))
    awk -v n="$name" -v blocks="$blocks" '$NF == "total" { total = $4 } $NF == "read" || $NF == "pread64" { reads += $4 }
      END { printf "  %-16s %8d calls, %8d reads, %.2f reads per 256 KiB block\n", n, total, reads, reads / blocks }' "$dir/strace"
  done
  echo
  echo "Bytes read and written:"
  for name in packed_36.bin overlap_32k.bin files_65535.cab; do
    written=$(strace -f -e trace=read,pread64 -o "$dir/reads" "$tool" "$dir/$name" 2>/dev/null | wc -c)
    awk -v n="$name" -v w="$written" '/read(64)?\(/ { split($0, p, "= "); s += p[length(p)] } END {
      printf "  %-16s read %12d bytes, wrote %12d bytes\n", n, s, w }' "$dir/reads"
  done
fi

if command -v valgrind >/dev/null; then
  echo
  valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind" "$tool" "$dir/files_65535.cab" >/dev/null 2>"$dir/valgrind.log"
  awk '/^summary:/ { printf "Instructions for files_65535.cab (callgrind): %d in all, %.0f per file entry\n", $2, $2 / 65535 }' "$dir/callgrind"
fi
