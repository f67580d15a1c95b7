#!/usr/bin/env bash
# The libFuzzer targets (docs/fuzzing.md).
#   scripts/fuzz.sh smoke [seconds]           build, replay every regression, then run each target
#                                             for `seconds` (default 8) over a copy of its corpus
#   scripts/fuzz.sh long <target|all> <secs>  a long campaign; new interesting inputs are merged into
#                                             the committed corpus, crashes saved as regressions
#   scripts/fuzz.sh list                      the targets
# FUZZ_NO_BUILD=1 skips the build (the binaries in build-fuzz/ are used as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin_dir="$root/build-fuzz/fuzz"

# binary, folder under fuzz/, corpus folder in it; crashes of a corpus "corpus<x>" go to "regressions<x>".
targets=(
  "fuzz_access_file access_file corpus"
  "fuzz_api_answer api_answer corpus"
  "fuzz_api_exchange api_answer corpus_exchange"
  "fuzz_card_answer card_answer corpus"
  "fuzz_config_file config_file corpus"
  "fuzz_csv_records csv_records corpus"
  "fuzz_intercom_offer intercom_offer corpus"
  "fuzz_qr_report qr_report corpus"
  "fuzz_server_request server_request corpus"
  "fuzz_server_wire server_request corpus_wire"
  "fuzz_service2_answer service2_answer corpus"
  "fuzz_version_files version_files corpus"
)

usage() {
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build() {
  [[ "${FUZZ_NO_BUILD:-0}" == 1 ]] && return
  cmake --preset fuzz >/dev/null
  nice cmake --build --preset fuzz -j "${FUZZ_JOBS:-2}"
}

# Fields of one entry: binary, its source folder, corpus and regressions folders.
entry() {
  read -r name dir corpus <<<"$1"
  binary="$bin_dir/$dir/$name"
  corpus_dir="$root/fuzz/$dir/$corpus"
  regress_dir="$root/fuzz/$dir/regressions${corpus#corpus}"
}

find_entry() {
  for t in "${targets[@]}"; do
    entry "$t"
    [[ "$name" == "$1" ]] && return 0
  done
  echo "unknown target: $1 (see: scripts/fuzz.sh list)" >&2
  exit 2
}

# Logs go to stdout (closed by -close_fd_mask=1); libFuzzer reports on stderr. Each input has
# -timeout seconds and the process -rss_limit_mb, so a hang or a leak ends the run as a failure.
common_flags=(-timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1)

# The last coverage line of a libFuzzer log: "cov: N ft: M" and the executions.
coverage() {
  local cov execs
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$1" | tail -1 || true)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$' || true)
  echo "${cov:-cov: ?} execs: ${execs:-?}"
}

replay() {
  [[ -d "$regress_dir" ]] || return 0
  local files=("$regress_dir"/*)
  [[ -e "${files[0]}" ]] || return 0
  if ! nice "$binary" "${common_flags[@]}" "${files[@]}" >"$work/$name.replay.log" 2>&1; then
    echo "FAIL $name: a regression input crashes again (log: $work/$name.replay.log)" >&2
    return 1
  fi
}

smoke() {
  local secs="${1:-8}"
  build
  work=$(mktemp -d /tmp/manless-fuzz.XXXXXX)
  local failed=0 summary=()
  for t in "${targets[@]}"; do
    entry "$t"
    replay || failed=1
    # A copy: the run adds what it finds, and CI never writes into the repository.
    mkdir -p "$work/$name.corpus"
    cp -r "$corpus_dir/." "$work/$name.corpus/"
    if ! nice "$binary" "${common_flags[@]}" -max_total_time="$secs" -artifact_prefix="$work/$name." \
      "$work/$name.corpus" >"$work/$name.log" 2>&1; then
      echo "FAIL $name: crash or limit hit (log and input in $work/$name.*)" >&2
      tail -40 "$work/$name.log" >&2
      failed=1
    fi
    summary+=("$(printf '%-22s %s' "$name" "$(coverage "$work/$name.log")")")
  done
  printf '%s\n' "${summary[@]}"
  if [[ $failed != 0 ]]; then
    echo "fuzz smoke failed; logs in $work" >&2
    exit 1
  fi
  rm -rf "$work"
}

long() {
  local which="$1" secs="$2"
  build
  work=$(mktemp -d /tmp/manless-fuzz.XXXXXX)
  local list=()
  if [[ "$which" == all ]]; then list=("${targets[@]}"); else
    find_entry "$which"
    list=("$name $dir $corpus")
  fi
  local failed=0
  for t in "${list[@]}"; do
    entry "$t"
    mkdir -p "$work/$name.new" "$regress_dir"
    echo "== $name for ${secs}s (log: $work/$name.log)"
    # New inputs land in the scratch folder first; crashes straight under regressions/.
    if ! nice "$binary" "${common_flags[@]}" -max_total_time="$secs" -artifact_prefix="$regress_dir/" \
      "$work/$name.new" "$corpus_dir" >"$work/$name.log" 2>&1; then
      echo "FAIL $name: crashing input saved under ${regress_dir#$root/}/" >&2
      tail -40 "$work/$name.log" >&2
      failed=1
    fi
    # Only what adds coverage to the committed corpus is kept.
    nice "$binary" -merge=1 -close_fd_mask=1 "$corpus_dir" "$work/$name.new" >"$work/$name.merge.log" 2>&1 || true
    printf '%-22s %s\n' "$name" "$(coverage "$work/$name.log")"
    rmdir "$regress_dir" 2>/dev/null || true  # only kept when it holds a crash
  done
  [[ $failed == 0 ]] && rm -rf "$work"
  return $failed
}

case "${1:-}" in
  smoke) smoke "${2:-8}" ;;
  long)
    [[ $# -eq 3 ]] || usage
    long "$2" "$3"
    ;;
  list) for t in "${targets[@]}"; do echo "${t%% *}"; done ;;
  *) usage ;;
esac
