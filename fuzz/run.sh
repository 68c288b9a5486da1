#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS on a copy of its seed corpus.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_BUILD    the build directory holding fuzz/fuzz_* (default build-fuzz)
# Work files (corpora grown by the run, artifacts, logs) go to
# $FUZZ_BUILD/fuzz-run/<target>/; fuzz/corpus is only read. Exits non-zero
# when a target fails or leaves a crash, leak, timeout or out-of-memory input.
set -u

here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
work="$build/fuzz-run"

# The walk target extracts into, and the parts target writes its parts in, a
# scratch directory of its own below this.
scratch=$(mktemp -d "${XD_FUZZ_SCRATCH_BASE:-/dev/shm}/xdunpack-fuzz-run.XXXXXX") || exit 1
trap 'rm -rf -- "$scratch"' EXIT

status=0
summary=()
for target in walk:65536 table:16384 check:65536 cci:32768 cso:32768 parts:65536 xbe:65536; do
  name=${target%%:*}
  maxLen=${target#*:}
  bin="$build/fuzz/fuzz_$name"
  dir="$work/$name"
  if [[ ! -x $bin ]]; then
    echo "run.sh: $bin is missing; build with -DXD_FUZZ=ON first" >&2
    exit 1
  fi
  rm -rf -- "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -- "$here/corpus/$name"/* "$dir/corpus/"

  echo "== fuzz_$name: $seconds s"
  XD_FUZZ_SCRATCH="$scratch" "$bin" "$dir/corpus" \
    -dict="$here/xdvdfs.dict" \
    -max_len="$maxLen" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" \
    >"$dir/log" 2>&1
  rc=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+' "$dir/log" | tail -n 1 | awk '{print $2}')
  ft=$(grep -Eo 'ft: [0-9]+' "$dir/log" | tail -n 1 | awk '{print $2}')
  units=$(find "$dir/corpus" -type f | wc -l)
  bytes=$(du -sb "$dir/corpus" | awk '{print $1}')
  artifacts=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)

  line="fuzz_$name: exit $rc, ${execs:-?} executions, cov: ${cov:-?}, ft: ${ft:-?}, corpus: $units inputs / $bytes bytes"
  if [[ $rc -ne 0 || $artifacts -ne 0 ]]; then
    status=1
    line+=", FAILED ($artifacts artifacts in $dir/artifacts, log in $dir/log)"
    tail -n 40 "$dir/log" >&2
  fi
  echo "$line"
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
