#!/usr/bin/env bash
# Benchmarks cabdump on generated inputs against `cat FILE > /dev/null`.
# Usage: bench/run.sh [RUNS [PART...]]   (RUNS pairs or rounds per row, default 11; the commands of
# a row run in turn). PARTs, all by default: table (the main table), forms,
# sparse, loaded, jumps, counts.
# Builds the release preset and writes the inputs into a temporary folder (about 2.4 GB, and 8 GiB
# more for a while for the sparse image written out in full; TMPDIR
# chooses where: the cold rows need a file system whose cached pages can be dropped, not tmpfs).
# Each row gives the median times of cat and cabdump, the median of the pairwise ratios
# cabdump/cat, and cabdump's largest peak resident memory. Rows:
#   warm, CPUs "all" (every CPU the process may use), 4, 2 and 1 (both commands under taskset);
#   cold: the file's pages dropped before each run of each command;
#   the search's worst cases (the byte 'M' repeated; packed rejected "MSCF" candidates);
#   listing-bound inputs, measured only;
#   an 8 GiB sparse image with 512 MiB of data in 8 extents, cold, against the same 512 MiB as a
#   dense file, cold, and its listing against that of the same image written out without holes;
#   under load (a busy loop on every CPU), warm random_1g.bin read and mapped, each path without
#   readers and with the tool's readers (bench/forced_run forces the path; the tool has no options);
#   far jumps: jumps_200m.bin warm on every CPU against one CPU, each path: times, processor time
#   and, read, the bytes read;
#   forms: the listing-bound inputs as text (cabdump) and as JSON Lines records (cabdump-json),
#   in turn: times, bytes written and the ratio json/text.
# Then, where strace and valgrind are installed: system calls, bytes read and written, and the
# instructions per listed file entry.
# BUILD=FOLDER benchmarks a build made beforehand (FOLDER/cabdump, FOLDER/bench/measure and
# FOLDER/bench/forced_run: an older build, to compare); INPUTS=FOLDER takes the inputs make_inputs
# wrote there before instead of writing them again.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}
parts=${*:2}
parts=${parts:-table forms sparse loaded jumps counts}
part() { [[ " $parts " == *" $1 "* ]]; }

if [ -z "${BUILD:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target cabdump cabdump-json make_inputs measure forced_run >/dev/null
  BUILD=$PWD/build/release
fi
BUILD=$(cd "$BUILD" && pwd)
tool=$BUILD/cabdump
json_tool=$BUILD/cabdump-json
measure=$BUILD/bench/measure
forced=$BUILD/bench/forced_run
scratch=$(mktemp -d "${TMPDIR:-/tmp}/cabdump-bench-XXXXXX")
dir=${INPUTS:-$scratch}
busy=()
# Ends the busy loops of the loaded rows, by their process ids.
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
trap 'stop_load; rm -rf "$scratch"' EXIT
[ -n "${INPUTS:-}" ] || "$BUILD/bench/make_inputs" "$dir"

# The CPUs this process may use, one per line.
cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
       awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }')
cpu_count=$(printf '%s\n' "$cpus" | wc -l)
first_cpus() { printf '%s\n' "$cpus" | head -n "$1" | paste -sd, -; }
last_cpu=$(printf '%s\n' "$cpus" | tail -n 1)

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median of column K of the rounds file.
column() { awk -v k="$1" '{ print $k }' "$scratch/rounds" | median; }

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
  : >"$scratch/rounds"
  for ((r = 0; r < runs; r++)); do
    read -r c _ <<<"$("$measure" "${drop[@]}" "${pin[@]}" cat "$file")"
    read -r t kib _ <<<"$("$measure" "${drop[@]}" "${pin[@]}" "$tool" "$file" || true)"
    echo "$c $t $kib $(awk -v c="$c" -v t="$t" 'BEGIN { print t / c }')" >>"$scratch/rounds"
  done
  local rss
  rss=$(awk '{ print $3 }' "$scratch/rounds" | sort -n | tail -n 1)
  printf '%-16s %8.2f %6s %9.4f %10.4f %7.2f %9d\n' "$name" "$(stat -c %s "$file" | awk '{ print $1 / 1048576 }')" \
    "$label" "$(column 1)" "$(column 2)" "$(column 4)" "$rss"
}

table() {
  printf '%-16s %8s %6s %9s %10s %7s %9s\n' case MiB cpus cat_s cabdump_s ratio peak_KiB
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
}

# The two forms of the listing on the inputs where listing is nearly all the work, in turn.
forms() {
  echo
  echo "The listing's two forms, warm, in turn: cabdump (text) and cabdump-json (records); medians."
  printf '%-16s %9s %9s %10s %12s %12s\n' case text_s json_s json/text text_MB json_MB
  local name file tb jb
  for name in files_65535.cab packed_36.bin overlap_32k.bin; do
    file=$dir/$name
    cat "$file" >/dev/null
    : >"$scratch/rounds"
    for ((r = 0; r < runs; r++)); do
      read -r t _ <<<"$("$measure" "$tool" "$file" || true)"
      read -r j _ <<<"$("$measure" "$json_tool" "$file" || true)"
      echo "$t $j $(awk -v t="$t" -v j="$j" 'BEGIN { print j / t }')" >>"$scratch/rounds"
    done
    tb=$("$tool" "$file" 2>/dev/null | wc -c)
    jb=$("$json_tool" "$file" 2>/dev/null | wc -c)
    printf '%-16s %9.4f %9.4f %10.2f %12.1f %12.1f\n' "$name" "$(column 1)" "$(column 2)" "$(column 3)" \
      "$(awk -v b="$tb" 'BEGIN { print b / 1e6 }')" "$(awk -v b="$jb" 'BEGIN { print b / 1e6 }')"
  done
}

sparse() {
  echo
  echo "Sparse image, pages dropped before each run: sparse_8g.img against extents_512m.bin (the same data, dense)"
  if "$measure" --drop "$dir/extents_512m.bin" true >/dev/null; then
    : >"$scratch/rounds"
    for ((r = 0; r < runs; r++)); do
      read -r s _ <<<"$("$measure" --drop "$dir/sparse_8g.img" "$tool" "$dir/sparse_8g.img")"
      read -r d _ <<<"$("$measure" --drop "$dir/extents_512m.bin" "$tool" "$dir/extents_512m.bin")"
      echo "$s $d $(awk -v s="$s" -v d="$d" 'BEGIN { print s / d }')" >>"$scratch/rounds"
    done
    printf '  sparse %.4f s, dense 512 MiB %.4f s, ratio %.2f (median of %d pairs)\n' "$(column 1)" "$(column 2)" \
      "$(column 3)" "$runs"
  else
    echo "  skipped: dropping cached pages does nothing on this file system"
  fi
  # The image without holes must list the same, but for the path (each run from its own folder).
  cp --sparse=never "$dir/sparse_8g.img" "$scratch/dense_8g.img"
  if cmp -s <(cd "$dir" && "$tool" sparse_8g.img 2>&1 | sed 's/sparse_8g\.img/IMAGE/') \
            <(cd "$scratch" && "$tool" dense_8g.img 2>&1 | sed 's/dense_8g\.img/IMAGE/'); then
    echo "  listing identical to that of the image without holes"
  else
    echo "  LISTING DIFFERS from that of the image without holes"
  fi
  rm -f "$scratch/dense_8g.img"
}

# The search read and mapped, without readers and with the tool's, while a busy loop runs on every
# CPU: readers that are not running must never hold the search up.
loaded() {
  echo
  echo "Under load: a busy loop on each of the $cpu_count CPUs, random_1g.bin warm. Each round runs cat, the search"
  echo "without readers (alone) and with the tool's readers, in turn; ratios are medians of each round's ratios."
  printf '%-5s %9s %9s %10s %10s %12s %14s\n' path cat_s alone_s readers_s alone/cat readers/cat readers/alone
  local file=$dir/random_1g.bin
  cat "$file" >/dev/null
  for ((k = 0; k < cpu_count; k++)); do
    (while :; do :; done) &
    busy+=($!)
  done
  for path in read map; do
    : >"$scratch/rounds"
    for ((r = 0; r < runs; r++)); do
      read -r c _ <<<"$("$measure" cat "$file")"
      read -r a _ <<<"$("$measure" "$forced" --"$path" --readers 0 "$file" || true)"
      read -r b _ <<<"$("$measure" "$forced" --"$path" "$file" || true)"
      echo "$c $a $b $(awk -v c="$c" -v a="$a" -v b="$b" 'BEGIN { print a / c, b / c, b / a }')" >>"$scratch/rounds"
    done
    printf '%-5s %9.4f %9.4f %10.4f %10.2f %12.2f %14.2f\n' "$path" "$(column 1)" "$(column 2)" "$(column 3)" \
      "$(column 4)" "$(column 5)" "$(column 6)"
  done
  stop_load
}

# Cabinets that send the search far ahead, past what the readers read ahead: what the readers read
# in vain shows in the time, the processor time and the bytes read.
jumps() {
  echo
  echo "Far jumps: jumps_200m.bin warm (44 cabinets, each declaring its end 4.5 MiB on, where the next one lies),"
  echo "the tool's readers on every CPU against one CPU (taskset -c $last_cpu), in turn: wall and processor time, and"
  echo "the bytes read through system calls (a mapping's pages show in no count of bytes; medians)."
  printf '%-5s %9s %9s %9s %10s %10s %9s %8s %8s %9s\n' path one_s every_s every/one one_cpu_s every_cpu_s \
    every/one one_MB every_MB every/one
  local file=$dir/jumps_200m.bin
  cat "$file" >/dev/null
  for path in map read; do
    : >"$scratch/rounds"
    for ((r = 0; r < runs; r++)); do
      read -r o _ oc <<<"$("$measure" taskset -c "$last_cpu" "$forced" --"$path" "$file" || true)"
      read -r e _ ec <<<"$("$measure" "$forced" --"$path" "$file" || true)"
      ob=$(taskset -c "$last_cpu" "$forced" --"$path" --bytes-read "$file" 2>&1 >/dev/null)
      eb=$("$forced" --"$path" --bytes-read "$file" 2>&1 >/dev/null)
      awk -v o="$o" -v e="$e" -v oc="$oc" -v ec="$ec" -v ob="$ob" -v eb="$eb" 'BEGIN {
        print o, e, e / o, oc, ec, ec / oc, ob / 1e6, eb / 1e6, eb / ob }' >>"$scratch/rounds"
    done
    local bytes="- - -"  # mapped, only the listings read
    [ "$path" = read ] && bytes=$(printf '%.1f %.1f %.2f' "$(column 7)" "$(column 8)" "$(column 9)")
    read -r ob eb q <<<"$bytes"
    printf '%-5s %9.4f %9.4f %9.2f %10.4f %10.4f %9.2f %8s %8s %9s\n' "$path" "$(column 1)" "$(column 2)" \
      "$(column 3)" "$(column 4)" "$(column 5)" "$(column 6)" "$ob" "$eb" "$q"
  done
}

counts() {
  if command -v strace >/dev/null; then
    echo
    echo "System calls, every thread (strace -f -c):"
    for name in random_1g.bin files_65535.cab packed_36.bin overlap_32k.bin; do
      strace -f -c -o "$scratch/strace" "$tool" "$dir/$name" >/dev/null 2>&1
      blocks=$(( ($(stat -c %s "$dir/$name") + 262143) / 262144 ))
      awk -v n="$name" -v blocks="$blocks" '$NF == "total" { total = $4 } $NF == "read" || $NF == "pread64" { reads += $4 }
        END { printf "  %-16s %8d calls, %8d reads, %.2f reads per 256 KiB chunk\n", n, total, reads, reads / blocks }' "$scratch/strace"
    done
    echo
    echo "Bytes read and written:"
    for name in packed_36.bin overlap_32k.bin files_65535.cab; do
      written=$(strace -f -e trace=read,pread64 -o "$scratch/reads" "$tool" "$dir/$name" 2>/dev/null | wc -c)
      awk -v n="$name" -v w="$written" '/read(64)?\(/ { split($0, p, "= "); s += p[length(p)] } END {
        printf "  %-16s read %12d bytes, wrote %12d bytes\n", n, s, w }' "$scratch/reads"
    done
  fi
  if command -v valgrind >/dev/null; then
    echo
    valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind" "$tool" "$dir/files_65535.cab" >/dev/null 2>"$scratch/valgrind.log"
    awk '/^summary:/ { printf "Instructions for files_65535.cab (callgrind): %d in all, %.0f per file entry\n", $2, $2 / 65535 }' "$scratch/callgrind"
    valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind-json" "$json_tool" "$dir/files_65535.cab" >/dev/null 2>"$scratch/valgrind.log"
    awk '/^summary:/ { printf "The same as records (cabdump-json): %d in all, %.0f per file entry\n", $2, $2 / 65535 }' "$scratch/callgrind-json"
  fi
}

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $cpu_count CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs a row"
for p in table forms sparse loaded jumps counts; do
  if part "$p"; then
    "$p"
  fi
done
