#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table of the pairs (ours against the
# reference, named by the rule in bench/benchUtil.h): median times, the ratio ours / reference, the
# pair's limit and a mark where the ratio is above it. The same rows go to bench-ratios.csv in the
# build directory.
#
#   ./scripts/bench.sh [BUILD_DIR]        (default: build, configured and built as scripts/test.sh does)
#
# Every program runs once with its repetitions interleaved at random, so both sides of a pair meet
# the same load; a pair's ratio is then the ratio of its two medians. Pairs near or above their limit
# run again, side by side: ours, then the reference, then the reference, then ours, and so on, one
# repetition each (more rounds while the ratio stays within 5 % of the limit); their ratio is the
# median of the ratios of the neighbouring runs, which a load that comes and goes on a shared
# machine affects alike. Those ratios are kept in bench-results/rounds.txt.
#
# Environment: REPS (repetitions of the first run, default 5), MIN_TIME (seconds per repetition,
# default 0.1), ROUNDS (of a pair run again, default 10), ROUND_TIME (seconds per side and round,
# default 0.3), MIN_WARMUP (seconds before the iterations are counted, default 0.02), PROGRAMS
# (regex over the program names, e.g. 'imgt|tiff'), FILTER (--benchmark_filter of the first run),
# JOBS (build jobs, default 4).
# Single-core figures: taskset -c 0 ./scripts/bench.sh
# Exit status 0 when every pair is within its limit, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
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
cmake --build "$BUILD_DIR" -j "$JOBS" --target benchmarks >&2

export BUILD_DIR EXCEPTIONS
exec python3 - <<'PY'
import glob, json, os, re, shutil, statistics, subprocess, sys, time

build = os.environ["BUILD_DIR"]
reps = int(os.environ.get("REPS", "5"))
rounds = int(os.environ.get("ROUNDS", "10"))
rerun_time = os.environ.get("ROUND_TIME", "0.3")
min_time = os.environ.get("MIN_TIME", "0.1")
warmup = os.environ.get("MIN_WARMUP", "0.02")
programs_re = re.compile(os.environ.get("PROGRAMS", "."))
first_filter = os.environ.get("FILTER", ".")
DEFAULT_LIMIT = 1.5
RERUN_FROM = 0.9  # of the limit
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SIDE = re.compile(r"^([^/]*)_(Ours|Ref)(/.*)?$")

exceptions = []
for line in os.environ["EXCEPTIONS"].splitlines():
    if line.strip():
        pattern, limit, reason = line.split(None, 2)
        exceptions.append((re.compile(pattern), None if limit == "-" else float(limit), reason))

build_type = ""
with open(os.path.join(build, "CMakeCache.txt")) as f:
    for line in f:
        if line.startswith("CMAKE_BUILD_TYPE:"):
            build_type = line.split("=", 1)[1].strip()

out_dir = os.path.join(build, "bench-results")
shutil.rmtree(out_dir, ignore_errors=True)
os.makedirs(out_dir)

samples = {}   # (program, benchmark name) -> [ns per repetition]
info = {}      # (program, benchmark name) -> {"label", "limit", "error"}
side_by_side = {}  # pair key -> [ratio of neighbouring runs]
failed = []

# Wall time for benchmarks registered with UseRealTime (threads, waits), else the thread's CPU time,
# which other processes on a shared machine disturb less.
def nanos(b):
    t = b["real_time"] if b["run_name"].endswith("/real_time") else b["cpu_time"]
    return t * TO_NS[b["time_unit"]]

# Runs prog; returns {benchmark name: [ns per repetition]} and records them.
def run(prog, repetitions, name_filter, tag, quiet=False, seconds=None):
    out = os.path.join(out_dir, "%s.%s.json" % (prog, tag))
    started = time.time()
    with open(os.path.join(out_dir, "%s.%s.log" % (prog, tag)), "a") as log:
        rc = subprocess.call([os.path.join(build, "bench", prog), "--benchmark_repetitions=%d" % repetitions,
                              "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=" + (seconds or min_time),
                              "--benchmark_min_warmup_time=" + warmup,
                              "--benchmark_filter=" + name_filter, "--benchmark_out=" + out,
                              "--benchmark_out_format=json"], stdout=log, stderr=subprocess.STDOUT)
    if not quiet or rc != 0:
        print("%-22s %s run: %.0f s%s" % (prog, tag, time.time() - started, "" if rc == 0 else ", FAILED (see log)"),
              file=sys.stderr)
    if rc != 0:
        failed.append(prog)
    got = {}
    try:
        with open(out) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return got
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        key = (prog, b["run_name"])
        i = info.setdefault(key, {"label": b.get("label", ""), "limit": b.get("limit"), "error": None})
        if b.get("error_occurred"):
            i["error"] = b.get("error_message", "error")
            continue
        samples.setdefault(key, []).append(nanos(b))
        got.setdefault(b["run_name"], []).append(nanos(b))
    return got

def exact(name):
    return "^" + re.escape(name) + "$"

def pairs():
    found = {}
    for (prog, name), i in info.items():
        m = SIDE.match(name)
        if not m:
            continue
        key = prog[len("bench_"):] + ":" + m.group(1) + re.sub(r"/real_time$", "", m.group(3) or "")
        found.setdefault(key, {"prog": prog})[m.group(2)] = name
    rows = []
    for key in sorted(found):
        p = found[key]
        ours, ref = p.get("Ours"), p.get("Ref")
        oi = info.get((p["prog"], ours), {}) if ours else {}
        ri = info.get((p["prog"], ref), {}) if ref else {}
        limit = ri.get("limit") or DEFAULT_LIMIT
        judged = True
        for pattern, lim, _ in exceptions:
            if pattern.search(key):
                judged = lim is not None
                limit = lim if judged else limit
        label = oi.get("label") or ri.get("label") or ""
        row = {"key": key, "prog": p["prog"], "names": [n for n in (ours, ref) if n], "limit": limit,
               "judged": judged, "name": key + (" [" + label.replace(",", ";") + "]" if label else ""),
               "ours": None, "ref": None, "ratio": None, "why": ""}
        if not ours or not ref:
            row["why"] = "no " + ("reference" if ours else "ours") + " side"
        elif oi.get("error") or ri.get("error"):
            row["why"] = oi.get("error") or ri.get("error")
        elif not samples.get((p["prog"], ours)) or not samples.get((p["prog"], ref)):
            row["why"] = "not run"
        else:
            row["ours"] = statistics.median(samples[(p["prog"], ours)])
            row["ref"] = statistics.median(samples[(p["prog"], ref)])
            if side_by_side.get(key):
                row["ratio"] = statistics.median(side_by_side[key])
            else:
                row["ratio"] = row["ours"] / row["ref"] if row["ref"] > 0 else float("inf")
        rows.append(row)
    return rows

progs = sorted(os.path.basename(p) for p in glob.glob(os.path.join(build, "bench", "bench_*"))
               if os.access(p, os.X_OK) and programs_re.search(os.path.basename(p)))
for prog in progs:
    run(prog, reps, first_filter, "first")

for row in pairs():
    if not (row["judged"] and row["ratio"] is not None and row["ratio"] > RERUN_FROM * row["limit"]):
        continue
    started = time.time()
    ours, ref = row["names"]
    ratios = side_by_side.setdefault(row["key"], [])
    # More rounds while the ratio stays within 5 % of the limit, up to three times as many.
    for k in range(3 * rounds):
        if k >= rounds and k % rounds == 0 and ratios and abs(statistics.median(ratios) / row["limit"] - 1) > 0.05:
            break
        order = (ours, ref) if k % 2 == 0 else (ref, ours)
        t = {n: run(row["prog"], 1, exact(n), "again", quiet=True, seconds=rerun_time).get(n) for n in order}
        if t[ours] and t[ref]:
            ratios.append(t[ours][0] / t[ref][0])
    print("%-22s again: %s, %.0f s" % (row["prog"], row["key"], time.time() - started), file=sys.stderr)
    with open(os.path.join(out_dir, "rounds.txt"), "a") as f:
        f.write("%s %s\n" % (row["key"], " ".join("%.3f" % r for r in side_by_side.get(row["key"], []))))

def fmt(ns):
    if ns is None:
        return "-"
    for unit, f in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= f:
            return "%.3g %s" % (ns / f, unit)
    return "%.3g ns" % ns

rows = pairs()
over = 0
width = max([len(r["name"]) for r in rows] + [4])
print("build type: %s" % (build_type or "(none)"))
print("%-*s %11s %11s %7s %6s" % (width, "pair", "ours", "reference", "ratio", "limit"))
csv_path = os.path.join(build, "bench-ratios.csv")
with open(csv_path + ".tmp", "w") as csv:
    csv.write("pair,ours_ns,ref_ns,ratio,limit\n")
    for r in rows:
        bad = bool(r["why"]) or (r["judged"] and r["ratio"] > r["limit"])
        over += bad
        lim = "%.2f" % r["limit"] if r["judged"] else "-"
        mark = ("  << " + r["why"]) if r["why"] else ("  << over" if bad else "")
        ratio = "-" if r["ratio"] is None else "%.2f" % r["ratio"]
        print("%-*s %11s %11s %7s %6s%s" % (width, r["name"], fmt(r["ours"]), fmt(r["ref"]), ratio, lim, mark))
        csv.write("%s,%s,%s,%s,%s\n" % (r["name"], "" if r["ours"] is None else "%.0f" % r["ours"],
                                        "" if r["ref"] is None else "%.0f" % r["ref"],
                                        "" if r["ratio"] is None else "%.3f" % r["ratio"], lim))
os.replace(csv_path + ".tmp", csv_path)
if failed:
    print("programs failed: %s" % " ".join(sorted(set(failed))))
print("pairs: %d, over limit: %d" % (len(rows), over))
sys.exit(1 if over or failed else 0)
PY
