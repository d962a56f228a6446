#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table of the pairs (ours against the
# reference, named by the rule in bench/benchUtil.h): median times, the ratio ours / reference, the
# pair's limit and a mark where the ratio is above it. The same rows go to bench-ratios.csv in the
# build directory. Reference yardsticks (the list below) and benchmarks without a counterpart follow
# in sections of their own; neither is judged.
#
#   ./scripts/bench.sh [BUILD_DIR]        (default: build, configured and built as scripts/test.sh does)
#
# Every program runs once with its repetitions interleaved at random, so both sides of a pair meet
# the same load; a pair's ratio is then the ratio of its two medians. Benchmarks that take part in no
# judged pair (yardsticks, benchmarks timed alone) decide nothing: they run once, in a start of their
# own. That run decides every pair
# whose ratio lies clearly on one side of its limit (below 0.8 or above 1.25 times it): such a pair
# and the yardsticks are not run again. A pair between them runs again on its own, its two sides in
# rounds: one start of its program runs both sides a number of times, all their repetitions in one
# random order, so that a load that comes and goes on a shared machine meets both alike; round k
# gives the ratio of ours' k-th repetition to the reference's, and the pair's ratio is the median of
# those. The rounds stop once they have decided: after 3 rounds when the median lies more than 10 %
# from the limit, after ROUNDS when it lies more than 2.5 % from it, else after three times ROUNDS
# (at most three starts of the program). Those ratios are kept in bench-results/rounds.txt.
#
# Environment: REPS (repetitions of the first run, default 3), MIN_TIME (seconds per repetition,
# default 0.1), ROUNDS (of a pair run again, default 8), ROUND_TIME (seconds per side and round,
# default 0.3), MIN_WARMUP (seconds before the iterations are counted, default 0.02), PROGRAMS
# (regex over the program names, e.g. 'imgt|tiff'), FILTER (--benchmark_filter of the first run),
# JOBS (build jobs, default 4), VEXIL_VECTOR_WIDTH ("portable" or "avx2": caps the vector width of the
# toolkit's loops, src/imgt/simd.h, for the ratios of a machine without the wider units; the table
# names the width the programs ran at).
# Single-core figures: taskset -c 0 ./scripts/bench.sh
# Exit status 0 when every judged pair is within its limit, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
JOBS=${JOBS:-4}

# REFERENCE YARDSTICKS: pairs whose two sides deliberately do different work (another method, a
# floor of less work, an OpenCV chain of the same reach), so that their ratio shows an order of
# size and is no target. One a line: "<pair regex> <reason>"; the regex is matched against the
# pair as printed (program:Name/args, then " vs <reference>" where the reference is not _Ref).
# Every other pair is held to its limit: a reference that does other work is fixed, not listed.
YARDSTICKS=$(cat <<'LIST'
^imgtlut:Lut(8|16InPlace)Floor/ bandwidth floor: convertTo computes in vector registers, a table loads per pixel
^imgtrepair:(Interpolate|Extrapolate)\b bad-pixel repair against a median copy or inpainting: other methods
^imgtrepair:PeakDetect\b peak-pixel filter against a plain box-mean and median detector: other method
^dice:DicePyramid2?\b whole enhancement engines against a 16-bit Laplacian pyramid of the same depth
^(preprc:AutolevWhole|preprcChain:AutolevStage|preprc2pan:Clip5percent)\b histogram levels against a min-max cv::normalize
^scannerRun:Run(35|64)\b the whole scanner run against OpenCV passes of the same reach
^legacyimage:LegacyScaleDataToMax/\d+\svs\sConvertTo\b OpenCV maps in float vectors and rounds halves to even; the stretch is a table of the double map, judged against a plain table loop
^scannerImage:GeoCompensation\b geometry found per scan against cv::remap with precomputed maps
^scannerImage:TiffSave\svs\sLibtiff$ libtiff overwriting the target in place, one strip and fewer tags, against the scanner's safe save (a new file renamed over the target); judged against libtiff writing the same file the same way (LibtiffReplace)
^z4:CephStitch\svs\sOpenCVCopyTo\b stitching the ceph halves with their blend against copying them: the floor
^scannerApp:SmartMedian\b the scanner's correction filter against a plain 3 x 3 cv::medianBlur: other method
^scannerParser:ScannerParse2216Lines/0\svs\sMemcpyUnits\b parsing the scanner's packets against copying their units: the floor
^legacyscurve:ScurveSearch\b the S-curve search's passes against one table pass: for scale
^preprc2:ScurveMapRegions/\d+\svs\sLutApplyTo\b the whole filter (its fixed table set-up, timed alone as ScurveTableSetup, and the mapping) against the mapping alone
^vhc:UsbBulkHandOff8MB\svs\sDirect\b the control box's line protocol with its worker hand-off per transfer against plain transfers on the caller's thread: no hand-off; judged against the same transfers through a plain consumer thread (PlainWorker)
^wenda2eth:RemoveBorders\svs\sTablePass\b the intraoral dark and gain correction (a division a pixel) against one table pass: the floor; judged against the same arithmetic in OpenCV (OpenCVArith)
^wenda2eth:RemoveBadpixels\svs\sTablePass\b the intraoral bad-pixel repair (a neighbour search a bad pixel) against one table pass: the floor
^tiff:LoadImgKept\b loading over pixels the image already holds decodes into an image of its own and copies it over them, so a failed load leaves them whole; the reference reads straight into the target; a fresh image is decoded straight into and judged (LoadImgScanlines)
^zyrex2finish:ScurveApply\svs\sCvLutBytes\b two byte tables of cv::LUT cannot express a 16-bit curve: a throughput reference only; the table loop is the judged pair
^zyrex2finish:ScurveFitCeph\svs\sTablePass\b the ceph S-curve fitting at its worst (a histogram, then 22 tunings, each mapping its counts) against one pass of the table: the floor; judged against a histogram and a table pass (TablePassHist)
^zyrex2finish:Preview8bit(Live|Final)/\d+\svs\sResizeConvert\b the previews also build their histogram and find their window (the live one through its log curve, noise suppression and gamma, its histogram over every pixel of the area whatever the skip, as the live preview is specified; the final one on the skip grid); nearest resize and convertScaleAbs take the levels as given; both judged against the same work with plain loops and OpenCV (HistDraw)
^zyrex2finish:CephStitchZ4\svs\sCopyTo\b the whole ceph finishing (stitch with its search, warp and blend, XQV, log, S-curve, levels) against copying the two halves: the floor; judged against its stages' references (Stages)
^recohovland:LayerPreview8\svs\sOpenCVResize\b the layer preview lifts noise from its histogram, clips both ends and bends by gamma against an area resize and a min-max normalize: other method
^recohovland:DemoPreviewLut\svs\sConvertTo\b bandwidth floor: convertTo computes in vector registers, a table loads per pixel
^kestra:PreviewZ4\svs\sOpenCV\b the compact unit's preview builds a histogram, drops the noise bins and clips 1 % / 5 % before its table; a min-max normalize and nearest resize take the whole range: other method; judged against the same work with plain loops (Ref)
^orvexcapture:PacketLoop(Older|Z4)\svs\sRecv\b the current unit's whole packet loop (framing, decoding every pixel, the raw image and its preview written) against one raw recv loop: the floor; the framed receive alone (FramedReceive) and the loop against recv with the same transposed writes (RecvWrites) are judged
^lanvik:ColumnAssembler4848x2112\svs\sMemcpy\b the older unit's column assembler (positions, resync checks, each sample placed across the rows of the raw image and copied into the live preview) against copying the bytes: the floor; judged against a blocked transpose of the same samples (Ref)
^javabridge:GetImage\svs\sDirectC\b the bridge's GetImage against the C call alone into a native buffer that stays in cache, without the copy into the Java heap: for scale; judged against the C call plus one SetByteArrayRegion into the same array (CopyFloor)
LIST
)

# TIMED ALONE: benchmarks compared with nothing, each with its reason, "<regex> <reason>" a line,
# matched against the benchmark as printed (program:Name/args). Every benchmark that forms no pair
# is listed, with its reason from here or "no reference".
ALONE=$(cat <<'LIST'
^ceph:stitch the whole stitch and its stages one by one: no OpenCV chain stitches; its correlation maps and warp are paired (ceph:CorrMaps61, ceph:Warp2000x1800)
^hovland:StackPreprocess9/\d+\b the layer pool at 1, 2, 4 and 8 threads: its scaling is the figure, against its own one-thread run
^hovland:OutputImage(12|8)\b copy, inversion, windowing and burnt-in markers of an output image: the inversion and windowing are paired in imagesave (SaveFinalImage), the glyphs have no counterpart
^preprc2filters:CephStf(Stage)?\b the ceph soft-tissue filter whole: its wedge search over column profiles has no OpenCV counterpart; the lift is one table and one weight per pixel
^quarnCal:(LimitImageLevel|GainAndBadMap|PreprocessImage)\b the panel's level limit, calibration maps and fixed chain end to end: no OpenCV chain of the same rules; the correction itself is paired (quarnCal:CalibratedImage)
^scannerRun:StripeRemoverH35\b the scanner's stripe removal (facet gains, row profiles, adaptive and robust removers) alone: its costliest filters are paired (AdaptiveHdirRemover, Median7x7, GaussianProcess5)
^dice:B9PyramidGains\b the pyramid with the pan gain table; its ratio to dice:B9PyramidUnity_Ours is the gain functor's cost (OpenCV has no gain curve per detail value)
^imgtrepair:PeakDetect/\d+/2\b the peak filter's bands on two workers: its scaling against the one-thread run, which is paired
^z4:PushPixel(Pan|Ceph)\b word-by-word decoding for tests and tools; the drivers feed whole runs to pushPixels (PushRun, judged against memcpy)
^vhcCalib:CorrectionStageRandomGain/\d+\b the control box's correction stage on a frame whose gain map is drawn at random, independent of the raw frame: its worst case, with the share of peaks as a counter (peakShare, about 45 %); the stage is paired on a frame like a sensor's (CorrectionStage vs OpenCVChain)
^orvexlayers:AddColToImage4000Frames\b columns formed from raw frames, each row a mean along a diagonal through eight frames: no library call averages such a diagonal
LIST
)

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXIL_WERROR=ON \
    -DVEXIL_BUILD_TESTS=ON -DVEXIL_BUILD_BENCH=ON
elif ! grep -q '^VEXIL_BUILD_BENCH:BOOL=ON' "$BUILD_DIR/CMakeCache.txt"; then
  # A build of the test command, which leaves the benchmarks out.
  cmake -S . -B "$BUILD_DIR" -DVEXIL_BUILD_BENCH=ON >&2
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target benchmarks >&2

export BUILD_DIR YARDSTICKS ALONE
exec python3 - <<'PY'
import glob, json, os, re, shutil, statistics, subprocess, sys, time

build = os.environ["BUILD_DIR"]
reps = int(os.environ.get("REPS", "3"))
rounds = int(os.environ.get("ROUNDS", "8"))
rerun_time = os.environ.get("ROUND_TIME", "0.3")
min_time = os.environ.get("MIN_TIME", "0.1")
warmup = os.environ.get("MIN_WARMUP", "0.02")
programs_re = re.compile(os.environ.get("PROGRAMS", "."))
first_filter = os.environ.get("FILTER", ".")
DEFAULT_LIMIT = 1.5
# A first ratio inside this band of the limit is run again side by side; outside it is decided.
RERUN_BAND = (0.8, 1.25)
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# <Name>_<Side>[/args][/iterations:N][/real_time|/manual_time]: the side is the last "_" word of the
# first part; a fixed iteration count is an option, not an argument.
SIDE = re.compile(r"^([^/]*)_([A-Za-z0-9]+)((?:/[^/]+)*?)(?:/iterations:\d+)?(?:/real_time|/manual_time)?$")

yardsticks = []
for line in os.environ["YARDSTICKS"].splitlines():
    if line.strip():
        pattern, reason = line.split(None, 1)
        yardsticks.append((re.compile(pattern), reason))

alone_reasons = []
for line in os.environ["ALONE"].splitlines():
    if line.strip():
        pattern, reason = line.split(None, 1)
        alone_reasons.append((re.compile(pattern), reason))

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

# Wall time for benchmarks registered with UseRealTime (threads, waits) or the time a benchmark
# measures itself (UseManualTime, reported as real time), else the thread's CPU time, which other
# processes on a shared machine disturb less.
def nanos(b):
    t = b["real_time"] if b["run_name"].endswith(("/real_time", "/manual_time")) else b["cpu_time"]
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

def show(prog, name):
    return prog[len("bench_"):] + ":" + re.sub(r"^BM_", "", name)

def alone_row(prog, name, key, why):
    t = samples.get((prog, name))
    for pattern, reason in alone_reasons:
        if pattern.search(key):
            why = reason
    return {"key": key, "prog": prog, "names": [name], "kind": "alone",
            "time": statistics.median(t) if t else None, "why": why}

# Rows of the pairs, the yardsticks and every benchmark that forms no pair: a reference
# <Name>_<Side> serves every <Name>_Ours of the same program and arguments.
def pairs():
    sides = {}  # (prog, Name, args) -> {side: benchmark name}
    for (prog, name), i in info.items():
        m = SIDE.match(name)
        if m:
            sides.setdefault((prog, m.group(1), m.group(3)), {})[m.group(2)] = name
    named = {(prog, base) for (prog, base, _), s in sides.items() if "Ours" in s}
    rows = []
    paired = set()
    for (prog, base, args), s in sorted(sides.items()):
        if (prog, base) not in named:
            continue  # a benchmark name that merely holds an underscore
        ours = s.get("Ours")
        refs = sorted(side for side in s if side != "Ours")
        if not ours or not refs:
            name = ours or s[refs[0]]
            paired.add((prog, name))
            rows.append(alone_row(prog, name, show(prog, base + args),
                                  "ours, no reference" if ours else "reference (%s), no ours" % refs[0]))
            continue
        paired.update((prog, n) for n in s.values())
        for side in refs:
            ref = s[side]
            key = show(prog, base + args) + ("" if side == "Ref" else " vs " + side)
            oi, ri = info[(prog, ours)], info[(prog, ref)]
            label = oi.get("label") or ri.get("label") or ""
            row = {"key": key, "prog": prog, "names": [ours, ref], "limit": ri.get("limit") or DEFAULT_LIMIT,
                   "kind": "pair", "name": key + (" [" + label.replace(",", ";") + "]" if label else ""),
                   "ours": None, "ref": None, "ratio": None, "why": ""}
            for pattern, reason in yardsticks:
                if pattern.search(key):
                    row["kind"], row["reason"] = "yardstick", reason
            if oi.get("error") or ri.get("error"):
                row["why"] = oi.get("error") or ri.get("error")
            elif not samples.get((prog, ours)) or not samples.get((prog, ref)):
                row["why"] = "not run"
            else:
                row["ours"] = statistics.median(samples[(prog, ours)])
                row["ref"] = statistics.median(samples[(prog, ref)])
                if side_by_side.get(key):
                    row["ratio"] = statistics.median(side_by_side[key])
                else:
                    row["ratio"] = row["ours"] / row["ref"] if row["ref"] > 0 else float("inf")
            rows.append(row)
    for (prog, name) in sorted(info):
        if (prog, name) not in paired:
            plain = re.sub(r"(?:/iterations:\d+)?(?:/real_time|/manual_time)?$", "", name)
            rows.append(alone_row(prog, name, show(prog, plain), "no reference"))
    return rows

progs = sorted(os.path.basename(p) for p in glob.glob(os.path.join(build, "bench", "bench_*"))
               if os.access(p, os.X_OK) and programs_re.search(os.path.basename(p)))
# The benchmarks of prog that take part in a judged pair; the others (yardsticks, benchmarks timed
# alone) decide nothing and run once. None when the program cannot list them.
def judged_names(prog):
    try:
        out = subprocess.run([os.path.join(build, "bench", prog), "--benchmark_list_tests=true",
                              "--benchmark_filter=" + first_filter], capture_output=True, text=True,
                             timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    names = [n.strip() for n in out.splitlines() if n.strip() and " " not in n.strip()]
    sides = {}
    for name in names:
        m = SIDE.match(name)
        if m:
            sides.setdefault((m.group(1), m.group(3)), {})[m.group(2)] = name
    judged = set()
    for (base, args), side in sides.items():
        if "Ours" not in side:
            continue
        for word, ref in side.items():
            if word == "Ours":
                continue
            key = show(prog, base + args) + ("" if word == "Ref" else " vs " + word)
            if not any(pattern.search(key) for pattern, _ in yardsticks):
                judged.update((side["Ours"], ref))
    return names, judged

def alternatives(names):
    return "^(" + "|".join(re.escape(n) for n in sorted(names)) + ")$"

for prog in progs:
    plan = judged_names(prog)
    if not plan or not plan[0]:
        run(prog, reps, first_filter, "first")
        continue
    names, judged = plan
    if judged:
        run(prog, reps, alternatives(judged), "first")
    if len(judged) < len(names):
        run(prog, 1, alternatives(set(names) - judged), "once")

# Whether rounds with these ratios have decided the pair against limit.
def decided(ratios, limit):
    if not ratios:
        return False
    off = abs(statistics.median(ratios) / limit - 1)
    n = len(ratios)
    return (n >= 3 and off > 0.1) or (n >= rounds and off > 0.025) or n >= 3 * rounds

for row in pairs():
    if not (row["kind"] == "pair" and row["ratio"] is not None and
            RERUN_BAND[0] * row["limit"] <= row["ratio"] <= RERUN_BAND[1] * row["limit"]):
        continue
    started = time.time()
    ours, ref = row["names"]
    ratios = side_by_side.setdefault(row["key"], [])
    both = "^(" + re.escape(ours) + "|" + re.escape(ref) + ")$"
    for batch in (3, max(rounds - 3, 1), 2 * rounds):
        if decided(ratios, row["limit"]) or row["prog"] in failed:
            break
        # One start of the program runs both sides batch times, interleaved at random.
        t = run(row["prog"], batch, both, "again", quiet=True, seconds=rerun_time)
        ratios.extend(o / r for o, r in zip(t.get(ours, []), t.get(ref, [])) if r > 0)
    print("%-22s again: %s, %d rounds, %.0f s" % (row["prog"], row["key"], len(ratios), time.time() - started),
          file=sys.stderr)
    with open(os.path.join(out_dir, "rounds.txt"), "a") as f:
        f.write("%s %s\n" % (row["key"], " ".join("%.3f" % r for r in ratios)))

def fmt(ns):
    if ns is None:
        return "-"
    for unit, f in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= f:
            return "%.3g %s" % (ns / f, unit)
    return "%.3g ns" % ns

rows = pairs()
judged = [r for r in rows if r["kind"] == "pair"]
yard = [r for r in rows if r["kind"] == "yardstick"]
alone = [r for r in rows if r["kind"] == "alone"]
over = 0
width = max([len(r.get("name", r["key"])) for r in rows] + [4])
line = "%-*s %11s %11s %7s %6s%s"
print("build type: %s" % (build_type or "(none)"))
# The width each program says its loops ran at (bench/benchContext.cpp), whatever the cap asked for.
ran_at = {}
for path in glob.glob(os.path.join(out_dir, "*.json")):
    try:
        with open(path) as f:
            w = json.load(f).get("context", {}).get("vector_width")
    except (OSError, ValueError):
        continue
    if w:
        ran_at.setdefault(w, set()).add(os.path.basename(path).split(".")[0][len("bench_"):])
asked = os.environ.get("VEXIL_VECTOR_WIDTH")
shown = ", ".join(w if len(ran_at) == 1 else "%s (%s)" % (w, " ".join(sorted(p))) for w, p in sorted(ran_at.items()))
if shown or asked is not None:
    print("vector width: %s%s" % (shown or "not reported", "" if asked is None else " (VEXIL_VECTOR_WIDTH=\"%s\")" % asked))
print(line % (width, "pair", "ours", "reference", "ratio", "limit", ""))
csv_path = os.path.join(build, "bench-ratios.csv")
with open(csv_path + ".tmp", "w") as csv:
    csv.write("pair,ours_ns,ref_ns,ratio,limit\n")
    def emit(r, lim, mark):
        ratio = "-" if r["ratio"] is None else "%.2f" % r["ratio"]
        print(line % (width, r["name"], fmt(r["ours"]), fmt(r["ref"]), ratio, lim, mark))
        csv.write("%s,%s,%s,%s,%s\n" % (r["name"], "" if r["ours"] is None else "%.0f" % r["ours"],
                                        "" if r["ref"] is None else "%.0f" % r["ref"],
                                        "" if r["ratio"] is None else "%.3f" % r["ratio"], lim))
    for r in judged:
        bad = bool(r["why"]) or r["ratio"] > r["limit"]
        over += bad
        emit(r, "%.2f" % r["limit"], ("  << " + r["why"]) if r["why"] else ("  << over" if bad else ""))
    if yard:
        print("\nreference yardsticks (the two sides do different work: ratios for scale, not judged)")
        for r in yard:
            emit(r, "-", "  " + (r["why"] or r["reason"]))
os.replace(csv_path + ".tmp", csv_path)
if alone:
    print("\nwithout a counterpart (timed alone, not judged)")
    for r in alone:
        print("%-*s %11s   %s" % (width, r["key"], fmt(r["time"]), r["why"]))
if failed:
    print("programs failed: %s" % " ".join(sorted(set(failed))))
print("reference yardsticks: %d, timed alone: %d" % (len(yard), len(alone)))
print("pairs: %d, over limit: %d" % (len(judged), over))
sys.exit(1 if over or failed else 0)
PY
