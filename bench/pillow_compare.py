#!/usr/bin/python3
"""Times Debian's Pillow on the frame pipeline's job and prints frame_bench's ratios to it.

Pillow's pipeline: BGRX bytes -> RGB image, LANCZOS to 75 %, JPEG quality 35 with
optimised Huffman tables, on one core. Usage (from the repository):

  bench/pillow_compare.py [--bench build/linux/bench/frame_bench] [--image PATH]
                          [--cores N] [--repeat R] [--min-time S] [--rounds K] [--json FILE]

--cores N pins the run to N cores (taskset; the last N this process may use, or --cpus);
frame_bench's pool keeps its default size, which follows the pin (--threads N to set it);
Pillow runs on the first of them. Every figure is the
best of R runs (frame_bench: --benchmark_repetitions=R), which on a busy machine is the
one least disturbed; on a machine whose speed comes and goes, many short runs
(--repeat 30 --min-time 0.1) find a quiet moment more surely than a few long ones.
Ours is the fastest single frame (frame_bench's fastest_ms), as Pillow's is, and the two
take turns --rounds times (default 3), each keeping its best, so a slow spell of the
machine falls on both.
Without --json it runs the benchmark itself. Use /usr/bin/python3:
Debian's Pillow is installed for the system interpreter.
"""
import argparse
import io
import json
import os
import subprocess
import sys
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def find_fixture():
    # shared/ sits beside the repository (or beside the folder of worktrees).
    d = os.path.dirname(HERE)
    while True:
        path = os.path.join(os.path.dirname(d), "shared", "fixtures", "desktop-1920x1080.png")
        if os.path.exists(path) or os.path.dirname(d) == d:
            return path
        d = os.path.dirname(d)


DEFAULT_IMAGE = find_fixture()
DEFAULT_BENCH = os.path.normpath(os.path.join(HERE, "..", "build", "linux", "bench", "frame_bench"))


def best_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return min(times)


def pillow_times(path, repeat):
    src = Image.open(path).convert("RGB")
    w, h = src.size
    bgrx = Image.merge("RGBA", (*reversed(src.split()), Image.new("L", src.size, 0))).tobytes()
    size = (int(w * 0.75), int(h * 0.75))
    state = {}

    def convert():
        state["rgb"] = Image.frombuffer("RGB", (w, h), bgrx, "raw", "BGRX", 0, 1)
        state["rgb"].load()

    def resize():
        state["small"] = state["rgb"].resize(size, Image.LANCZOS)

    def encode():
        buf = io.BytesIO()
        state["small"].save(buf, "JPEG", quality=35, optimize=True)
        state["bytes"] = buf.tell()

    def whole():
        convert(); resize(); encode()

    whole()
    return {
        "convert": best_ms(convert, repeat),
        "resize": best_ms(resize, repeat),
        "encode": best_ms(encode, repeat),
        "frame": best_ms(whole, repeat),
        "bytes": state["bytes"],
        "size": size,
    }


def pick_cpus(args):
    if args.cpus:
        return [int(c) for c in args.cpus.split(",")]
    allowed = sorted(os.sched_getaffinity(0))
    if args.cores > len(allowed):
        sys.exit(f"pillow_compare: --cores {args.cores} but only {len(allowed)} cores to run on")
    return allowed[-args.cores:]


def bench_results(args, cpus):
    if args.json:
        with open(args.json) as f:
            return json.load(f)
    cmd = [args.bench, f"--image={args.image}", "--benchmark_format=json",
           f"--benchmark_repetitions={args.repeat}"]
    if args.min_time:
        cmd.append(f"--benchmark_min_time={args.min_time}")
    if cpus:
        cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
    if args.threads:
        cmd.append(f"--threads={args.threads}")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out[out.index("{"):])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default=DEFAULT_BENCH)
    ap.add_argument("--image", default=DEFAULT_IMAGE)
    ap.add_argument("--json", help="frame_bench JSON output to read instead of running it")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0, help="seconds per frame_bench run")
    ap.add_argument("--cores", type=int, default=0, help="pin to this many cores (taskset)")
    ap.add_argument("--threads", type=int, default=0,
                    help="frame_bench's pool size (default: its own, from the CPUs it may use)")
    ap.add_argument("--cpus", help="with --cores: which cores, comma-separated")
    ap.add_argument("--rounds", type=int, default=3,
                    help="frame_bench and Pillow take turns this many times")
    args = ap.parse_args()

    allowed = os.sched_getaffinity(0)
    cpus = pick_cpus(args) if args.cores else []
    if args.cpus and len(cpus) != args.cores:
        sys.exit("pillow_compare: --cpus must name --cores cores")
    # Per case: the fastest single frame of all runs (fastest_ms, the statistic taken of
    # Pillow too), and the lowest mean of a run, which also holds what else the machine did.
    # With --rounds K the two take turns K times (and each side keeps its best), so a
    # machine that slows down or speeds up for a while does so for both.
    best, mean = {}, {}
    p = None
    for _ in range(1 if args.json else args.rounds):
        os.sched_setaffinity(0, allowed)
        for b in bench_results(args, cpus)["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            name = b.get("run_name", b["name"])
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            run_mean = b["real_time"] * scale
            fastest = b.get("fastest_ms", run_mean)
            if name not in best or fastest < best[name][0]:
                best[name] = (fastest, b)
            mean[name] = min(mean.get(name, run_mean), run_mean)
        if cpus:
            os.sched_setaffinity(0, {cpus[0]})
        # Pillow's frame takes ten times ours: at least 30 tries in all, so its fastest is
        # found as surely as ours over a run's hundreds of frames.
        q = pillow_times(args.image, max(args.repeat, -(-30 // args.rounds)))
        p = q if p is None else {k: (min(v, q[k]) if k not in ("bytes", "size") else v)
                                 for k, v in p.items()}

    def ms(prefix):
        for name, v in best.items():
            if name.startswith(prefix):
                return v
        return None

    def mean_ms(prefix):
        for name, v in mean.items():
            if name.startswith(prefix):
                return v
        return None

    print(f"image {args.image} -> {p['size'][0]}x{p['size'][1]}" + (f", cores {','.join(map(str, cpus))}" if cpus else ""))
    print(f"Pillow {Image.__version__} (one core): convert {p['convert']:.2f} ms, LANCZOS {p['resize']:.2f} ms, "
          f"JPEG q35 optimize {p['encode']:.2f} ms; frame {p['frame']:.2f} ms, {p['bytes']} bytes")

    pool = sorted({n.split("threads:")[1].split("/")[0] for n in best if n.startswith("frame/threads:")}, key=int)[-1]
    rows = [
        ("resize, one thread", "resize/threads:1/", p["resize"]),
        (f"resize, {pool} threads", f"resize/threads:{pool}/", p["resize"]),
        ("encode, libjpeg-turbo one stream (reference)", "encode/", p["encode"]),
        ("encode, kept blocks + row coder, one thread", "encode_banded/threads:1/", p["encode"]),
        (f"encode, kept blocks + row coder, {pool} threads", f"encode_banded/threads:{pool}/", p["encode"]),
        ("resize then encode, one thread", "resize_encode/threads:1/", p["frame"]),
        (f"resize then encode, {pool} threads", f"resize_encode/threads:{pool}/", p["frame"]),
        ("whole frame, 8 MB grab copied in first, one thread", "frame/threads:1/", p["frame"]),
        (f"whole frame, 8 MB grab copied in first, {pool} threads", f"frame/threads:{pool}/", p["frame"]),
        ("whole frame (compare, bands, coding), grab lent, one thread", "frame_lent/threads:1/", p["frame"]),
        (f"whole frame (compare, bands, coding), grab lent, {pool} threads (target >= 10x)", f"frame_lent/threads:{pool}/", p["frame"]),
        (f"bands + coding, {pool} threads (stages below)", f"frame_stages/threads:{pool}/", p["frame"]),
        ("text line 600x20, one thread", "small_change/w:600/h:20/threads:1/with_grab_copy:0/", p["frame"]),
        (f"text line 600x20, {pool} threads (target >= 50x)", f"small_change/w:600/h:20/threads:{pool}/with_grab_copy:0/", p["frame"]),
        ("text line 600x20, one thread, incl. grab copy", "small_change/w:600/h:20/threads:1/with_grab_copy:1/", p["frame"]),
        ("typed character 10x16, one thread", "small_change/w:10/h:16/threads:1/with_grab_copy:0/", p["frame"]),
        ("unchanged screen (target >= 50x)", "unchanged/with_grab_copy:0/", p["frame"]),
        ("unchanged screen incl. grab copy", "unchanged/with_grab_copy:1/", p["frame"]),
    ]
    print("ours: the fastest frame of all runs (its mean over the best run beside it); Pillow: its fastest")
    print(f"{'stage':72} {'ours ms':>9} {'(mean)':>8} {'Pillow ms':>10} {'ratio':>8}")
    for label, prefix, theirs in rows:
        v = ms(prefix)
        if v is None:
            print(f"{label:72} {'-':>9} {'':>8} {theirs:10.2f} {'-':>8}")
            continue
        print(f"{label:72} {v[0]:9.3f} {mean_ms(prefix):8.3f} {theirs:10.2f} {theirs / v[0]:7.1f}x")
    stages = ms(f"frame_stages/threads:{pool}/")
    if stages:
        b = stages[1]
        line = (f"stages, {pool} threads, mean: bands (resize + transform) {b['bands_ms']:.3f} ms, "
                f"coding (tables, rows, file) {b['coding_ms']:.3f} ms")
        if "fastest_bands_ms" in b:
            line += (f"; fastest frame: bands {b['fastest_bands_ms']:.3f} ms, "
                     f"coding {b['fastest_ms'] - b['fastest_bands_ms']:.3f} ms")
        print(line)
    reference = ms("encode/")
    for label, prefix in (("whole frame, one thread", "frame/threads:1/"), (f"whole frame, {pool} threads", f"frame/threads:{pool}/"),
                          (f"whole frame lent, {pool} threads", f"frame_lent/threads:{pool}/"),
                          ("text line, one thread", "small_change/w:600/h:20/threads:1/with_grab_copy:0/")):
        v = ms(prefix)
        if v is None:
            continue
        ours = int(v[1]["bytes"])
        line = f"bytes, {label}: ours {ours}, Pillow {p['bytes']} ({100.0 * (ours / p['bytes'] - 1):+.2f} %)"
        if reference:
            ref = int(reference[1]["bytes"])
            line += f", libjpeg-turbo one stream {ref} ({100.0 * (ours / ref - 1):+.2f} %, target within 1 %)"
        print(line)


if __name__ == "__main__":
    main()
