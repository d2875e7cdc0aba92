#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for
# VELQORA_FUZZ_SECONDS (default 60) from the seeds in tests/fuzz/corpus/<target>, under
# AddressSanitizer and UndefinedBehaviorSanitizer, with a memory ceiling: a crash, a sanitizer
# report, a leak or an allocation past the ceiling fails the run. What the fuzzer finds new
# stays in a scratch folder; the seeds are not changed.
#
#   tests/fuzz/run.sh [target...]      (targets: web_host json; default both)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${VELQORA_FUZZ_SECONDS:-60}"
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(web_host json)

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${VELQORA_FUZZ_JOBS:-3}" >/dev/null

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  program="$root/build/fuzz/tests/fuzz/velqora_fuzz_$target"
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp "$root/tests/fuzz/corpus/$target"/* "$corpus/"
  dict=()
  [[ -f "$root/tests/fuzz/$target.dict" ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
  echo "== fuzzing $target for ${seconds}s" >&2
  (cd "$scratch" && "$program" "$corpus" "${dict[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
     -rss_limit_mb=1024 -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$scratch/$target-") || status=1
  for found in "$scratch/$target"-*; do
    [[ -e "$found" ]] || continue
    mkdir -p "$root/build/fuzz/artifacts"
    cp "$found" "$root/build/fuzz/artifacts/"
    echo "kept $(basename "$found") in build/fuzz/artifacts" >&2
  done
done
exit $status
