# Shared by the PSD benchmarks (desktop/bench/run_psd_export,
# engine/bench/run_psd_convert); sourced, with $build, $runs and $work set.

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

# measure <label> <command...>: best wall time and lowest peak resident
# memory over $runs runs under /usr/bin/time -v, printed and kept in
# $work/<label>.result.
measure() {
  local label="$1"; shift
  local best_time="" best_rss=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    local t rss
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_time" ] || awk "BEGIN{exit !($t < $best_time)}"; then best_time=$t; fi
    if [ -z "$best_rss" ] || [ "$rss" -lt "$best_rss" ]; then best_rss=$rss; fi
  done
  printf '%-12s %8.2f s %10d KiB peak\n' "$label" "$best_time" "$best_rss"
  echo "$best_time $best_rss" >"$work/$label.result"
}

# compare <ours> <theirs>: the speed-up and the memory ratio of two results.
compare() {
  local our_t our_m im_t im_m
  read -r our_t our_m <"$work/$1.result"
  read -r im_t im_m <"$work/$2.result"
  awk -v a="$our_t" -v b="$im_t" -v m="$our_m" -v n="$im_m" \
    -v label="$1" 'BEGIN { printf "%s: speed-up %.2fx, peak memory %.2fx of ImageMagick\n", label, b / a, m / n }'
}
