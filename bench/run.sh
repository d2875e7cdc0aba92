#!/usr/bin/env bash
# Builds the benchmarks of the release preset when needed, runs every benchmark program and
# prints, for each benchmark whose label names a baseline ("baseline=<name>"), its median time
# divided by the baseline's median measured in the same run:
#   atomic_write_json_64k / plain_write_sync_64k: ratio 1.37
# and, for one that measures its baseline in turns with itself (a counter "ratio_to_<name>"), the
# median of those ratios:
#   program_address / bare: ratio 2.80 (in turns)
#
#   bench/run.sh [extra Google Benchmark flags...]
#   VELQORA_BENCH_BUILD_DIR=<folder>  build there instead of build/release (release flags)
#   VELQORA_BENCH_REPETITIONS=<n>     repetitions per benchmark (default 5)
#   VELQORA_BENCH_SHORT=1             one short repetition of each (CI: every benchmark runs whole,
#                                     so one that breaks fails the run; its figures mean little)
#   VELQORA_BENCH_DIR=<folder>        where the benchmarks write their files (default: the
#                                     build folder, on a real disk)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
repetitions="${VELQORA_BENCH_REPETITIONS:-5}"
short=()
if [[ "${VELQORA_BENCH_SHORT:-}" == 1 ]]; then
  repetitions=1
  short=(--benchmark_min_time=0.01)
fi

if [[ -n "${VELQORA_BENCH_BUILD_DIR:-}" ]]; then
  build="$VELQORA_BENCH_BUILD_DIR"
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQORA_WERROR=ON \
      -DVELQORA_TESTS=OFF -DVELQORA_BENCH=ON >/dev/null
  fi
else
  build="$root/build/release"
  if [[ ! -f "$build/build.ninja" ]]; then
    (cd "$root" && cmake --preset release >/dev/null)
  fi
fi
cmake --build "$build" --target velqora_benchmarks >/dev/null

shopt -s nullglob
programs=("$build"/bench/velqora_bench_*)
if [[ ${#programs[@]} -eq 0 ]]; then
  echo "no benchmark programs in $build/bench" >&2
  exit 1
fi

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
status=0
for program in "${programs[@]}"; do
  [[ -x "$program" && -f "$program" ]] || continue
  name="$(basename "$program")"
  echo "== $name" >&2
  (cd "$build" && "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
     --benchmark_out="$results/$name.json" --benchmark_out_format=json "${short[@]}" "$@" >&2) || {
    echo "$name failed" >&2
    status=1
  }
done

python3 - "$results" <<'PY' || status=1
import json, pathlib, re, sys

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
failed = False
for out in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    text = out.read_text()
    if not text.strip():
        continue  # a filter that matched nothing in this program leaves an empty file
    try:
        runs = json.loads(text)["benchmarks"]
    except (ValueError, KeyError):
        # A program that broke off leaves half a file: the others are still reported.
        print(f"{out.stem}: results unreadable", file=sys.stderr)
        failed = True
        continue
    medians, labels, helpers = {}, {}, {}
    for b in runs:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # A run's name carries its fixed iteration count and time kind; a label names the bare
        # benchmark, so both are compared without them.
        name = re.sub(r"/(real_time|manual_time|iterations:\d+)", "", b["run_name"])
        medians[name] = b["real_time"] * UNIT[b["time_unit"]]
        labels[name] = b.get("label", "")
        if "helpers" in b:
            helpers[name] = b["helpers"]
        if "wakeups_per_s" in b:
            print(f"{name}: {b['wakeups_per_s']:.2f} wake-ups per second while idle")
        # A baseline measured in turns with the benchmark, iteration by iteration: the median of
        # those ratios.
        for key, value in b.items():
            if key.startswith("ratio_to_"):
                print(f"{name} / {key[len('ratio_to_'):]}: ratio {value:.2f} (in turns)")
    for name, count in helpers.items():
        print(f"{name}: {count:g} helper processes per request, {medians[name] * 1000:.1f} ms")
    for name, label in labels.items():
        if not label.startswith("baseline="):
            continue
        # What follows the baseline's name (a count, say) is only told.
        base = label[len("baseline="):].split()[0]
        if base not in medians or medians[base] <= 0:
            print(f"{name} / {base}: baseline missing", file=sys.stderr)
            failed = True
            continue
        print(f"{name} / {base}: ratio {medians[name] / medians[base]:.2f}")
sys.exit(1 if failed else 0)
PY
exit $status
