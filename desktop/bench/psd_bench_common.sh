# Shared by the benchmarks that time one of our programs beside a peer
# (desktop/bench/run_psd_export, engine/bench/run_psd_convert,
# desktop/bench/run_thumbnails); sourced, with $build, $runs and $work set.
#
# The sides run alternately (A B A B ...), so a change in the machine's load
# falls on both; each round gives one ratio per pair of sides, and the
# report is the minimum and the median of those ratios, never a best time
# of one side set against a best time of the other.

# The 6000x4000 8-bit RGB PackBits PSD at $work/photo.psd, made once.
# Photo-like content: smooth shapes with fine grain, which PackBits
# compresses about as poorly as a real photograph.
make_bench_psd() {
  psd="$work/photo.psd"
  if [ ! -f "$psd" ]; then
    /usr/bin/convert -seed 7 -size 1500x1000 plasma:fractal -resize 6000x4000! \
      -attenuate 0.4 +noise Gaussian -depth 8 "rgb:$work/photo.rgb"
    "$build/desktop/bench/psd_bench_input" "$work/photo.rgb" 6000 4000 "$psd"
    rm -f "$work/photo.rgb"
  fi
  echo "input: $psd ($(stat -c %s "$psd") bytes)"
}

# The cores both sides are pinned to: $BENCH_CORES if set (a taskset list),
# else 0..n-1 for n = min(<default count>, the cores this shell may use).
bench_cores() {
  if [ -n "${BENCH_CORES:-}" ]; then
    echo "$BENCH_CORES"
  else
    local n
    n=$(nproc)
    [ "$n" -gt "$1" ] && n=$1
    echo "0-$((n - 1))"
  fi
}

print_load() { echo "load average at $1: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# Starts a new set of results.
begin_rounds() {
  rm -f "$work"/*.runs
  print_load start
}

# record <label> <seconds> <cpu seconds> <KiB>: one run's figures.
record() { echo "$2 $3 $4" >>"$work/$1.runs"; }

# measure <label> <command...>: one run under /usr/bin/time -v, its wall
# time, CPU time (user + system) and peak resident memory recorded.
measure() {
  local label="$1"; shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  record "$label" "$(wall_seconds "$work/time.txt")" "$(cpu_seconds "$work/time.txt")" \
    "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
}

wall_seconds() {
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$1"
}
cpu_seconds() { awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$1"; }

# min_median <values...>
min_median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m=NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "min %.3f median %.3f", v[1], m}'; }

# column <label> <n>: the n-th figure (1 wall, 2 CPU, 3 KiB) of every run.
column() { awk -v n="$2" '{print $n}' "$work/$1.runs"; }

# summary <label>: the median of each figure over the runs.
summary() {
  local label="$1" runs_done
  runs_done=$(wc -l <"$work/$label.runs")
  printf '%-14s %d runs, median: wall %.2f s, CPU %.2f s, peak %d KiB (wall %s)\n' "$label" "$runs_done" \
    "$(median_of "$label" 1)" "$(median_of "$label" 2)" "$(median_of "$label" 3)" "$(min_median $(column "$label" 1))"
}
median_of() { column "$1" "$2" | sort -g | awk '{v[NR]=$1} END {print NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# ratios <a> <b> <n>: a's n-th figure over b's, round by round.
ratios() {
  paste -d' ' <(column "$1" "$3") <(column "$2" "$3") | awk '{print ($2 > 0 ? $1 / $2 : "inf")}'
}

# compare <a> <b> [goal text]: min and median of the pair ratios of wall
# time and peak memory, a over b.
compare() {
  printf '%s / %s: wall time ratio %s, peak memory ratio %s%s\n' "$1" "$2" "$(min_median $(ratios "$1" "$2" 1))" \
    "$(min_median $(ratios "$1" "$2" 3))" "${3:+ ($3)}"
}

# compare_cpu <a> <b> [goal text]: the same for CPU time.
compare_cpu() {
  printf '%s / %s: CPU time ratio %s%s\n' "$1" "$2" "$(min_median $(ratios "$1" "$2" 2))" "${3:+ ($3)}"
}
