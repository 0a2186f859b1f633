#!/usr/bin/python3
"""Times Debian's Pillow on the frame pipeline's job and prints frame_bench's ratios to it.

Pillow's pipeline: BGRX bytes -> RGB image, LANCZOS to 75 %, JPEG quality 35 with
optimised Huffman tables. Usage (from the repository):

  bench/pillow_compare.py [--bench build/linux/bench/frame_bench] [--image PATH] [--json FILE]

Without --json it runs the benchmark itself (--benchmark_format=json). Use /usr/bin/python3:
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
DEFAULT_IMAGE = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "fixtures", "desktop-1920x1080.png"))
DEFAULT_BENCH = os.path.normpath(os.path.join(HERE, "..", "build", "linux", "bench", "frame_bench"))


def best_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    times.sort()
    return times[len(times) // 2]  # median: the benchmark reports means over many runs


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


def bench_results(args):
    if args.json:
        with open(args.json) as f:
            return json.load(f)
    out = subprocess.run([args.bench, f"--image={args.image}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out[out.index("{"):])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default=DEFAULT_BENCH)
    ap.add_argument("--image", default=DEFAULT_IMAGE)
    ap.add_argument("--json", help="frame_bench JSON output to read instead of running it")
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()

    results = {b["name"]: b for b in bench_results(args)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}

    def ms(prefix):
        for name, b in results.items():
            if name.startswith(prefix):
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
                return b["real_time"] * scale, b
        sys.exit(f"pillow_compare: no benchmark named {prefix}* in frame_bench's output")

    p = pillow_times(args.image, args.repeat)
    print(f"image {args.image} -> {p['size'][0]}x{p['size'][1]}")
    print(f"Pillow {Image.__version__}: convert {p['convert']:.2f} ms, LANCZOS {p['resize']:.2f} ms, "
          f"JPEG q35 optimize {p['encode']:.2f} ms; frame {p['frame']:.2f} ms, {p['bytes']} bytes")

    threads = [n.split("threads:")[1].split("/")[0] for n in results if n.startswith("resize_encode/threads:")]
    rows = [
        ("resize, one core", "resize/threads:1/", p["resize"]),
        (f"resize, {threads[-1]} threads", f"resize/threads:{threads[-1]}/", p["resize"]),
        ("encode, libjpeg-turbo one stream", "encode/", p["encode"]),
        (f"encode, {threads[-1]} bands in parallel", f"encode_banded/threads:{threads[-1]}/", p["encode"]),
        ("resize + encode, one core (target >= 5x)", "resize_encode/threads:1/", p["frame"]),
        (f"resize + encode, {threads[-1]} threads (target >= 10x)", f"resize_encode/threads:{threads[-1]}/", p["frame"]),
        ("whole frame incl. grab copy, one core", "frame/threads:1/", p["frame"]),
        (f"whole frame incl. grab copy, {threads[-1]} threads", f"frame/threads:{threads[-1]}/", p["frame"]),
        ("unchanged screen (target >= 50x)", "unchanged/with_grab_copy:0/", p["frame"]),
        ("unchanged screen incl. grab copy", "unchanged/with_grab_copy:1/", p["frame"]),
    ]
    print(f"{'stage':58} {'ours ms':>9} {'Pillow ms':>10} {'ratio':>8}")
    for label, prefix, theirs in rows:
        ours, _ = ms(prefix)
        print(f"{label:58} {ours:9.3f} {theirs:10.2f} {theirs / ours:7.1f}x")
    for label, prefix in (("one core", "resize_encode/threads:1/"), (f"{threads[-1]} threads", f"resize_encode/threads:{threads[-1]}/")):
        _, b = ms(prefix)
        ours_bytes = int(b["bytes"])
        print(f"bytes per frame, {label}: ours {ours_bytes}, Pillow {p['bytes']} "
              f"({100.0 * (ours_bytes / p['bytes'] - 1):+.1f} %, target <= +5 %)")


if __name__ == "__main__":
    main()
