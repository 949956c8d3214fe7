#!/usr/bin/env python3
"""Exports split into parts against the single ffmpeg run, measured in the same run.

For each case: the bridge's export (palette pass, then the parts at once, then the join)
against the single-run command an export used before it was split (the one command line of
the rendering pipeline), and against decoding and scaling alone (the physical limit: no
export can be faster than reading the frames once). Also the size ratio, the worst frame's
PSNR against the single run, and how many cores the export kept busy on average.

  segments.py --bridge build/zelvo-bridge [--quick] [--cpus 0,1]

--cpus runs everything (bridge, its ffmpeg, the direct runs) on those CPUs only, e.g. "0,1"
for a two-core machine.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bridge_process import Bridge

CASES = [
    # label, format, seconds, width, extra options
    ("4 s 1080p at 1920 px GIF", "gif", 4, 1920, {}),
    ("10 s at 480 px GIF", "gif", 10, 480, {}),
    ("120 s at 480 px GIF", "gif", 120, 480, {}),
    ("30 s at 480 px APNG full colour", "apng", 30, 480, {}),
    ("30 s at 480 px APNG palette", "apng", 30, 480, {"apngPalette": True}),
    # Our own GIF engine, in one run of ffmpeg, against the same single run of palettegen.
    ("4 s 1080p at 1920 px GIF, own engine", "gif", 4, 1920, {"gifEngine": "imagequant"}),
    ("30 s at 480 px GIF, own engine", "gif", 30, 480, {"gifEngine": "imagequant"}),
]
QUICK = [
    ("2 s 1080p at 1920 px GIF", "gif", 2, 1920, {}),
    ("10 s at 480 px GIF", "gif", 10, 480, {}),
    ("20 s at 480 px GIF", "gif", 20, 480, {}),
    ("10 s at 480 px APNG full colour", "apng", 10, 480, {}),
    ("10 s at 480 px APNG palette", "apng", 10, 480, {"apngPalette": True}),
    ("2 s 1080p at 1920 px GIF, own engine", "gif", 2, 1920, {"gifEngine": "imagequant"}),
    ("20 s at 480 px GIF, own engine", "gif", 20, 480, {"gifEngine": "imagequant"}),
]


def single_run_args(o, destination):
    """The one command line of an export that is not split (the rendering pipeline's list)."""
    graph = f"fps={o['fps']},scale={o['width']}:-2:flags=lanczos"
    if o["format"] == "gif":
        graph += (f",split[a][b];[a]tpad=stop=1:color=black@0,"
                  f"palettegen=max_colors={o['colors']}:stats_mode=diff[p];"
                  f"[b][p]paletteuse=dither={o['dither']}:diff_mode=rectangle")
        tail = ["-loop", str(o["loopCount"]), "-f", "gif"]
    else:
        # The APNG encoder takes all-zero pixels for the cleared background: pure black is
        # lifted to (0,0,1), and a palette's index 0 is kept transparent and unused.
        graph += ",format=rgb24"
        if o.get("apngPalette"):
            graph += (",split[a][b];[a]tpad=stop=1:color=black@0,"
                      "palettegen=max_colors=255:reserve_transparent=1:"
                      "stats_mode=diff,lutrgb=b='max(val,1)',split[pal][pal_end];"
                      "[pal]crop=16:15:0:0[pal_rows];[pal_end]crop=14:1:0:15,"
                      "pad=16:1:0:0:black@0[pal_tail];[pal_rows][pal_tail]vstack[p];"
                      "[b][p]paletteuse=dither=sierra2_4a:alpha_threshold=128:diff_mode=rectangle")
        else:
            graph += ",lutrgb=b='max(val,1)'"
        tail = ["-c:v", "apng", "-pred", "paeth", "-plays", "0", "-f", "apng"]
    return (["-hide_banner", "-nostats", "-ss", f"{o['start']:.3f}", "-t",
             f"{o['end'] - o['start']:.3f}", "-i", o["input"], "-an", "-filter_complex", graph]
            + tail + ["-y", destination])


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cpu=None):
    """Seconds; with a list `cpu`, the command's CPU seconds are appended to it."""
    cpu_before = children_cpu()
    start = time.perf_counter()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if cpu is not None:
        cpu.append(children_cpu() - cpu_before)
    return elapsed


def worst_psnr(ffmpeg, reference, candidate):
    """The lowest per-frame PSNR (dB) of candidate against reference; inf when all equal."""
    out = subprocess.run(
        [ffmpeg, "-hide_banner", "-nostats", "-i", reference, "-i", candidate, "-lavfi",
         "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr=stats_file=-", "-f", "null",
         "-"], check=True, capture_output=True, text=True).stdout
    values = [float(v) if v != "inf" else float("inf")
              for v in re.findall(r"psnr_avg:(\S+)", out)]
    return min(values) if values else float("nan"), len(values)


class PeakChildrenMemory:
    """The most resident memory the bridge's children held at once, sampled every 50 ms."""

    def __init__(self, bridge):
        self.bridge, self.peak, self.done = bridge, 0, threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.done.wait(0.05):
            self.peak = max(self.peak, self.bridge.children_rss_kib())

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def make_clip(ffmpeg, path, seconds):
    """1080p at 30 fps with grain that changes every frame, as camera footage has: a clean test
    pattern would leave the dither and the encoders almost nothing to do."""
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1920x1080:rate=30:duration={seconds}", "-vf",
                    "noise=alls=10:allf=t+u", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                    "-pix_fmt", "yuv420p", path], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--quick", action="store_true", help="shorter cases")
    parser.add_argument("--cpus", help="CPU list for taskset, e.g. 0,1")
    parser.add_argument("--work", help="directory for clips and outputs (default: a temp dir)")
    parser.add_argument("--reps", type=int, default=1,
                        help="interleaved repetitions of each case; medians are printed")
    parser.add_argument("--case", type=int, action="append",
                        help="run only this case (its line number from 1; repeatable)")
    a = parser.parse_args()

    bridge_path = os.path.abspath(a.bridge)
    ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    prefix = ["taskset", "-c", a.cpus] if a.cpus else []
    work = a.work or tempfile.mkdtemp(prefix="zelvo-bench-segments-")
    cases = QUICK if a.quick else CASES
    if a.case:
        cases = [case for number, case in enumerate(cases, 1) if number in a.case]
    cpus = len(os.sched_getaffinity(0)) if not a.cpus else len(a.cpus.split(","))
    print(f"zelvo-bridge {bridge_path}\nffmpeg       {ffmpeg}\n{os.cpu_count()} CPUs in the "
          f"machine, {cpus} used by this run{' (' + a.cpus + ')' if a.cpus else ''}", flush=True)

    seconds_needed = max(seconds for _, _, seconds, _, _ in cases) + 2
    clip = os.path.join(work, f"hd{seconds_needed}.mp4")
    if not os.path.exists(clip):  # kept in --work between runs
        make_clip(ffmpeg, clip, seconds_needed)
    bridge = Bridge(bridge_path, prefix=prefix)
    print(f"\n{'case':<34}{'frames':>8}{'one run':>9}{'decode':>8}{'÷ one':>7}{'÷ decode':>9}"
          f"{'cores':>7}{'CPU ÷ one':>10}{'size':>8}{'worst PSNR':>12}{'memory':>9}", flush=True)
    for label, fmt, seconds, width, extra in cases:
        ext = ".gif" if fmt == "gif" else ".png"
        o = {"input": clip, "format": fmt, "start": 1.0, "end": 1.0 + seconds, "fps": 15,
             "width": width, "loopCount": 0, "colors": 256, "dither": "sierra2_4a", **extra}
        single = os.path.join(work, "single" + ext)
        parts = os.path.join(work, "parts" + ext)
        # Interleaved, so that a busy moment of a shared machine hits all three alike.
        ones, decodes, ourses, cpus_used, memories = [], [], [], [], []
        one_cpus, our_cpus = [], []
        for _ in range(a.reps):
            ones.append(timed(prefix + [ffmpeg] + single_run_args(o, single), one_cpus))
            decodes.append(timed(prefix + [
                ffmpeg, "-hide_banner", "-nostats", "-ss", f"{o['start']:.3f}", "-t",
                f"{seconds:.3f}", "-i", clip, "-an", "-vf",
                f"fps=15,scale={width}:-2:flags=lanczos", "-f", "null", "-"]))
            cpu_before = bridge.children_cpu()
            memory = PeakChildrenMemory(bridge)
            elapsed, size = bridge.call("export_animation", {"options": {**o, "output": parts}})
            memories.append(memory.stop())
            ourses.append(elapsed)
            our_cpus.append(bridge.children_cpu() - cpu_before)
            cpus_used.append(our_cpus[-1] / elapsed)
        one, decode, ours = (statistics.median(x) for x in (ones, decodes, ourses))
        cores = statistics.median(cpus_used)
        cpu_ratio = statistics.median(our_cpus) / statistics.median(one_cpus)
        peak_mib = max(memories) / 1024
        psnr, frames = worst_psnr(ffmpeg, single, parts)
        size_ratio = size / os.path.getsize(single)
        print(f"{label:<34}{frames:>8}{one:>8.1f}s{decode:>7.1f}s{ours / one:>7.2f}"
              f"{ours / decode:>9.2f}{cores:>7.1f}{cpu_ratio:>10.2f}{size_ratio:>8.3f}{psnr:>12.1f}{peak_mib:>7.0f}MB",
              flush=True)
    bridge.close()
    print("\n÷ one: the split export's time over the single run's; ÷ decode: over decoding and "
          "scaling alone;\ncores: CPU time of the export's ffmpeg runs over its wall time; "
          "CPU ÷ one: the CPU time of those runs over the single run's;\nsize: split over single; frames: frames compared;\nmemory: the most its ffmpeg runs held at once "
          "(resident, added up).")
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
