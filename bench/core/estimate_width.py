#!/usr/bin/env python3
"""The size estimate at a large and a small width, on a 1080p source, in one run.

For each width: the estimate's latency (the bridge's estimate_output_size) against the raw
ffmpeg render of one of its one-second samples (the longest of the renders it runs at once),
and its accuracy: the estimate over the size of the real export of the same selection.

  estimate_width.py --bridge build/zelvo-bridge [--reps 3] [--cpus 0,1] [--work DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bridge_process import Bridge
from segments import make_clip

WIDTHS = [1920, 480]


def sample_args(o, start, destination):
    """One one-second sample as the estimate renders it: the one-run palette graph."""
    graph = (f"fps={o['fps']},scale={o['width']}:-2:flags=lanczos,split[a][b];"
             f"[a]palettegen=max_colors={o['colors']}:stats_mode=diff[p];"
             f"[b][p]paletteuse=dither={o['dither']}:diff_mode=rectangle")
    return ["-hide_banner", "-nostats", "-ss", f"{start:.3f}", "-t", "1.000", "-i", o["input"],
            "-an", "-filter_complex", graph, "-loop", "0", "-f", "gif", "-y", destination]


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--cpus", help="CPU list for taskset, e.g. 0,1")
    parser.add_argument("--work", help="directory for the clip and outputs (default: a temp dir)")
    parser.add_argument("--reps", type=int, default=3, help="interleaved repetitions; medians")
    a = parser.parse_args()

    bridge_path = os.path.abspath(a.bridge)
    ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    prefix = ["taskset", "-c", a.cpus] if a.cpus else []
    work = a.work or tempfile.mkdtemp(prefix="zelvo-bench-estimate-")
    cpus = len(os.sched_getaffinity(0)) if not a.cpus else len(a.cpus.split(","))
    print(f"zelvo-bridge {bridge_path}\nffmpeg       {ffmpeg}\n{os.cpu_count()} CPUs in the "
          f"machine, {cpus} used by this run", flush=True)
    clip = os.path.join(work, "hd12.mp4")
    if not os.path.exists(clip):
        make_clip(ffmpeg, clip, 12)

    print(f"\n{'width':>6}{'estimate':>10}{'one sample':>12}{'÷ sample':>10}{'estimated':>12}"
          f"{'real':>12}{'accuracy':>10}", flush=True)
    for width in WIDTHS:
        o = {"input": clip, "format": "gif", "start": 1.0, "end": 9.0, "fps": 15,
             "width": width, "loopCount": 0, "colors": 256, "dither": "sierra2_4a"}
        latencies, samples, estimate = [], [], None
        for _ in range(a.reps):
            # A fresh bridge each time: nothing of an earlier estimate is remembered.
            bridge = Bridge(bridge_path, prefix=prefix)
            seconds, estimate = bridge.call("estimate_output_size", {"options": o})
            bridge.close()
            latencies.append(seconds)
            samples.append(timed(prefix + [ffmpeg] + sample_args(
                o, o["start"], os.path.join(work, "sample.gif"))))
        bridge = Bridge(bridge_path, prefix=prefix)
        _, real = bridge.call("export_animation",
                              {"options": {**o, "output": os.path.join(work, "real.gif")}})
        bridge.close()
        latency, sample = statistics.median(latencies), statistics.median(samples)
        print(f"{width:>6}{latency:>9.2f}s{sample:>11.2f}s{latency / sample:>10.2f}"
              f"{estimate:>12}{real:>12}{estimate / real:>10.3f}", flush=True)
    print("\n÷ sample: the estimate's latency over one raw one-second sample render; accuracy: "
          "the estimate over the real export's size (8 s selection, 15 fps).")
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
