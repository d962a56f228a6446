#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table of the pairs (ours against the
# reference, named by the rule in bench/benchUtil.h): median times, the ratio ours / reference, the
# pair's limit and a mark where the ratio is above it. The same rows go to bench-ratios.csv in the
# build directory.
#
#   ./scripts/bench.sh [BUILD_DIR]        (default: build, configured and built as scripts/test.sh does)
#
# Environment: REPS (repetitions, default 5), MIN_TIME (seconds per repetition, default 0.2),
# PROGRAMS (regex over the program names, e.g. 'imgt|tiff'), FILTER (--benchmark_filter), JOBS.
# Single-core figures: taskset -c 0 ./scripts/bench.sh
# Exit status 0 when every pair is within its limit, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
REPS=${REPS:-5}
MIN_TIME=${MIN_TIME:-0.2}
PROGRAMS=${PROGRAMS:-.}
FILTER=${FILTER:-.}
JOBS=${JOBS:-4}

# Pairs held to another limit than their rule gives, one a line: "<pair regex> <limit> <reason>".
# A limit of - reports the ratio without judging it.
EXCEPTIONS=$(cat <<'LIST'
^imgtlut:Lut(8|16InPlace)Floor/ - bandwidth floor: convertTo computes in vector registers, a table loads per pixel
LIST
)

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXIL_WERROR=ON \
    -DVEXIL_BUILD_TESTS=ON -DVEXIL_BUILD_BENCH=ON
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target benchmarks
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")

OUT="$BUILD_DIR/bench-results"
rm -rf "$OUT"
mkdir -p "$OUT"
failed=()
for prog in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  [[ "$name" =~ $PROGRAMS ]] || continue
  echo "running $name" >&2
  if ! "$prog" --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_min_time="$MIN_TIME" \
      --benchmark_filter="$FILTER" --benchmark_out="$OUT/$name.json" --benchmark_out_format=json \
      >"$OUT/$name.log" 2>&1; then
    failed+=("$name")
    echo "bench: $name failed, see $OUT/$name.log" >&2
  fi
done

python3 - "$OUT" "$BUILD_DIR/bench-ratios.csv" "$BUILD_TYPE" "$EXCEPTIONS" "${#failed[@]}" <<'PY'
import glob, json, os, re, sys

out_dir, csv_path, build_type, exceptions_text, n_failed = sys.argv[1:6]
DEFAULT_LIMIT = 1.5
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SIDE = re.compile(r"^([^/]*)_(Ours|Ref)(/.*)?$")

exceptions = []
for line in exceptions_text.splitlines():
    if line.strip():
        pattern, limit, reason = line.split(None, 2)
        exceptions.append((re.compile(pattern), None if limit == "-" else float(limit), reason))

sides = {}    # pair -> {"Ours": entry, "Ref": entry}
errors = {}   # pair -> message
for path in sorted(glob.glob(os.path.join(out_dir, "bench_*.json"))):
    area = os.path.basename(path)[len("bench_"):-len(".json")]
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        continue
    for b in data.get("benchmarks", []):
        m = SIDE.match(b.get("run_name", b["name"]))
        if not m:
            continue
        key = m.group(1) + (m.group(3) or "")
        key = area + ":" + re.sub(r"/real_time$", "", key)
        if b.get("error_occurred"):
            errors[key] = b.get("error_message", "error")
            continue
        if b.get("aggregate_name") == "median":
            sides.setdefault(key, {})[m.group(2)] = b

# Wall time for benchmarks registered with UseRealTime (threads, waits), else the thread's CPU time,
# which other processes on a shared machine disturb less.
def nanos(b):
    t = b["real_time"] if b["run_name"].endswith("/real_time") else b["cpu_time"]
    return t * TO_NS[b["time_unit"]]

rows = []
for key in sorted(set(sides) | set(errors)):
    s = sides.get(key, {})
    ours, ref = s.get("Ours"), s.get("Ref")
    label = (ours or ref or {}).get("label", "")
    limit = float((ref or {}).get("limit", DEFAULT_LIMIT))
    judged = True
    for pattern, lim, _ in exceptions:
        if pattern.search(key):
            judged = lim is not None
            limit = lim if judged else limit
    name = key + (" [" + label.replace(",", ";") + "]" if label else "")
    if key in errors or not ours or not ref:
        why = errors.get(key, "no " + ("reference" if ours else "ours") + " side")
        rows.append((name, None, None, None, limit, judged, why))
        continue
    o = nanos(ours)
    r = nanos(ref)
    ratio = o / r if r > 0 else float("inf")
    rows.append((name, o, r, ratio, limit, judged, ""))

def fmt(ns):
    if ns is None:
        return "-"
    for unit, f in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= f:
            return "%.3g %s" % (ns / f, unit)
    return "%.3g ns" % ns

over = 0
width = max([len(r[0]) for r in rows] + [4])
print("build type: %s" % (build_type or "(none)"))
print("%-*s %11s %11s %7s %6s" % (width, "pair", "ours", "reference", "ratio", "limit"))
with open(csv_path + ".tmp", "w") as csv:
    csv.write("pair,ours_ns,ref_ns,ratio,limit\n")
    for name, o, r, ratio, limit, judged, why in rows:
        bad = bool(why) or (judged and ratio > limit)
        over += bad
        lim = "%.2f" % limit if judged else "-"
        mark = ("  << " + why) if why else ("  << over" if bad else "")
        print("%-*s %11s %11s %7s %6s%s" % (width, name, fmt(o), fmt(r),
                                          "-" if ratio is None else "%.2f" % ratio, lim, mark))
        csv.write("%s,%s,%s,%s,%s\n" % (name, "" if o is None else "%.0f" % o, "" if r is None else "%.0f" % r,
                                        "" if ratio is None else "%.3f" % ratio, lim))
os.replace(csv_path + ".tmp", csv_path)
if int(n_failed):
    print("programs failed: %s" % n_failed)
print("pairs: %d, over limit: %d" % (len(rows), over))
sys.exit(1 if over or int(n_failed) else 0)
PY
