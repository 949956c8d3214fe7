#!/usr/bin/env python3
"""Exports split into parts against the single ffmpeg run, measured in the same run.

For each case: the bridge's export (palette pass, then the parts at once, then the join)
against the single-run command an export used before it was split (the one command line of
the rendering pipeline), and against decoding and scaling alone (the physical limit: no
export can be faster than reading the frames once). Also the size ratio, the worst frame's
PSNR against the single run, and how many cores the export kept busy on average.

  segments.py --bridge build/zelvo-bridge [--quick] [--cpus 0,1] [--against OTHER-BRIDGE]...
              [--pipelines]

--cpus runs everything (bridge, its ffmpeg, the direct runs) on those CPUs only, e.g. "0,1"
for a two-core machine. --against measures another build's bridge (an older commit's) in the
same run, interleaved with this one, on a line of its own below each case. --pipelines also
times the two ways a split can read its frames, run as plain ffmpeg commands in parts at once:
each part seeking and decoding the source, or one run decoding the selection into a frame file
per part that the parts then read (for a palette, that run feeds the palette pass through a
pipe; seeking, the palette pass decodes the source on its own first).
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


def own_children_rss_kib():
    """Resident memory of this process's children now, in KiB, all added up."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                pids = f.read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as status:
                    total += sum(int(line.split()[1]) for line in status
                                 if line.startswith("VmRSS:"))
            except OSError:
                pass
    return total


class PeakChildrenMemory:
    """The most resident memory the bridge's children (or, without a bridge, this process's)
    held at once, sampled every 50 ms."""

    def __init__(self, bridge=None):
        self.sample = bridge.children_rss_kib if bridge else own_children_rss_kib
        self.peak, self.done = 0, threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.done.wait(0.05):
            self.peak = max(self.peak, self.sample())

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def part_graph_tail(o):
    """What a part does to its scaled frames, for a palette read as input 1."""
    if o["format"] == "gif":
        return f"[b][1:v]paletteuse=dither={o['dither']}:diff_mode=rectangle"
    if o.get("apngPalette"):
        return "[b][1:v]paletteuse=dither=sierra2_4a:alpha_threshold=128:diff_mode=rectangle"
    return "[b]format=rgb24,lutrgb=b='max(val,1)'"


def output_tail(o, destination):
    if o["format"] == "gif":
        return ["-loop", "0", "-f", "gif", "-y", destination]
    return ["-c:v", "apng", "-pred", "paeth", "-plays", "0", "-f", "apng", "-y", destination]


def palette_graph(o):
    if o["format"] == "gif":
        return f"tpad=stop=1:color=black@0,palettegen=max_colors={o['colors']}:stats_mode=diff"
    return ("tpad=stop=1:color=black@0,palettegen=max_colors=255:reserve_transparent=1:"
            "stats_mode=diff")


def run_parallel(commands, prefix):
    processes = [subprocess.Popen(prefix + c, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for c in commands]
    for process in processes:
        if process.wait() != 0:
            raise RuntimeError(f"failed: {process.args}")


def split_pipeline(ffmpeg, o, parts, cpus, decode_once, work, prefix):
    """Seconds of a split export run as plain ffmpeg commands: `parts` parts at once, each
    seeking the source, or reading a frame file of one run that decoded the selection once.
    No leads, no join: what the two ways of reading the frames cost, nothing else."""
    fps, seconds = o["fps"], o["end"] - o["start"]
    frames = int(seconds * fps)
    per_part = -(-frames // parts)
    scale = f"fps={fps},scale={o['width']}:-2:flags=lanczos"
    if o["format"] == "apng" and o.get("apngPalette"):
        scale += ",format=rgb24"
    palette = o["format"] == "gif" or o.get("apngPalette")
    palette_file = os.path.join(work, "pipeline-palette.png")
    threads = str(max(2, -(-cpus // parts)))
    started = time.perf_counter()
    commands = []
    if decode_once:
        pattern = os.path.join(work, "pipeline-frames-%d.nut")
        times = ",".join(f"{k * per_part / fps:.2f}" for k in range(1, parts))
        frames_run = [ffmpeg, "-hide_banner", "-nostats", "-ss", f"{o['start']:.3f}", "-t",
                      f"{seconds:.3f}", "-i", o["input"], "-an", "-filter_complex",
                      scale + ",format=bgra" + (",split[files][stream]" if palette else "[files]"),
                      "-map", "[files]", "-c:v", "rawvideo", "-fps_mode", "passthrough", "-f",
                      "segment", "-segment_format", "nut", "-segment_times", times, "-y", pattern]
        if palette:
            frames_run += ["-map", "[stream]", "-c:v", "rawvideo", "-fps_mode", "passthrough",
                           "-f", "nut", "pipe:1"]
            writer = subprocess.Popen(prefix + frames_run, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            reader = subprocess.run(prefix + [ffmpeg, "-hide_banner", "-nostats", "-f", "nut",
                                              "-i", "pipe:0", "-vf", palette_graph(o), "-f",
                                              "image2", "-y", palette_file],
                                    stdin=writer.stdout, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            writer.stdout.close()
            if writer.wait() != 0 or reader.returncode != 0:
                raise RuntimeError("the frames run or its palette pass failed")
        else:
            run_parallel([frames_run], prefix)
        for k in range(parts):
            command = [ffmpeg, "-hide_banner", "-nostats", "-f", "nut", "-i", pattern % k]
            if palette:
                command += ["-i", palette_file]
            commands.append(command + ["-filter_complex", "[0:v]null[b];" + part_graph_tail(o)]
                            + output_tail(o, os.path.join(work, f"pipeline-part-{k}")))
    else:
        if palette:
            run_parallel([[ffmpeg, "-hide_banner", "-nostats", "-ss", f"{o['start']:.3f}", "-t",
                           f"{seconds:.3f}", "-i", o["input"], "-an", "-vf",
                           scale + "," + palette_graph(o), "-f", "image2", "-y",
                           palette_file]], prefix)
        for k in range(parts):
            first = k * per_part
            count = min(per_part, frames - first)
            command = [ffmpeg, "-hide_banner", "-nostats", "-threads", threads, "-ss",
                       f"{o['start'] + first / fps:.3f}", "-t", f"{count / fps:.3f}", "-i",
                       o["input"]]
            if palette:
                command += ["-i", palette_file]
            commands.append(command + ["-an", "-filter_complex", "[0:v]" + scale + "[b];"
                                       + part_graph_tail(o)]
                            + output_tail(o, os.path.join(work, f"pipeline-part-{k}")))
    run_parallel(commands, prefix)
    return time.perf_counter() - started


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
    parser.add_argument("--against", action="append", default=[],
                        help="another zelvo-bridge, measured interleaved with this one "
                             "(repeatable)")
    parser.add_argument("--pipelines", action="store_true",
                        help="also time the two ways a split reads its frames, as plain commands")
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
    bridges = [("", Bridge(bridge_path, prefix=prefix))]
    for number, other in enumerate(a.against, 1):
        print(f"against {number}    {os.path.abspath(other)}", flush=True)
        bridges.append((f"  against {number}", Bridge(os.path.abspath(other), prefix=prefix)))
    parts_at_once = min(cpus, 16)
    print(f"\n{'case':<34}{'frames':>8}{'one run':>9}{'decode':>8}{'÷ one':>7}{'÷ decode':>9}"
          f"{'cores':>7}{'CPU ÷ one':>10}{'size':>8}{'worst PSNR':>12}{'memory':>9}", flush=True)
    for label, fmt, seconds, width, extra in cases:
        ext = ".gif" if fmt == "gif" else ".png"
        o = {"input": clip, "format": fmt, "start": 1.0, "end": 1.0 + seconds, "fps": 15,
             "width": width, "loopCount": 0, "colors": 256, "dither": "sierra2_4a", **extra}
        single = os.path.join(work, "single" + ext)
        parts = os.path.join(work, "parts" + ext)
        # Interleaved, so that a busy moment of a shared machine hits them all alike.
        ones, decodes, one_cpus = [], [], []
        runs = {name: {"times": [], "cpus": [], "cores": [], "memories": [], "size": 0}
                for name, _ in bridges}
        pipelines = {once: {"times": [], "memories": []} for once in (False, True)}
        for _ in range(a.reps):
            ones.append(timed(prefix + [ffmpeg] + single_run_args(o, single), one_cpus))
            decodes.append(timed(prefix + [
                ffmpeg, "-hide_banner", "-nostats", "-ss", f"{o['start']:.3f}", "-t",
                f"{seconds:.3f}", "-i", clip, "-an", "-vf",
                f"fps=15,scale={width}:-2:flags=lanczos", "-f", "null", "-"]))
            for name, bridge in bridges:
                run = runs[name]
                cpu_before = bridge.children_cpu()
                memory = PeakChildrenMemory(bridge)
                elapsed, size = bridge.call("export_animation",
                                            {"options": {**o, "output": parts + name.replace(" ", "")}})
                run["memories"].append(memory.stop())
                run["times"].append(elapsed)
                run["cpus"].append(bridge.children_cpu() - cpu_before)
                run["cores"].append(run["cpus"][-1] / elapsed)
                run["size"] = size["bytes"] if isinstance(size, dict) else size
            if a.pipelines:
                for once in (False, True):
                    memory = PeakChildrenMemory()
                    pipelines[once]["times"].append(
                        split_pipeline(ffmpeg, o, parts_at_once, cpus, once, work, prefix))
                    pipelines[once]["memories"].append(memory.stop())
        one, decode = statistics.median(ones), statistics.median(decodes)
        for name, _ in bridges:
            run = runs[name]
            ours = statistics.median(run["times"])
            cores = statistics.median(run["cores"])
            cpu_ratio = statistics.median(run["cpus"]) / statistics.median(one_cpus)
            peak_mib = max(run["memories"]) / 1024
            psnr, frames = worst_psnr(ffmpeg, single, parts + name.replace(" ", ""))
            size_ratio = run["size"] / os.path.getsize(single)
            print(f"{(name or label):<34}{frames:>8}{one:>8.1f}s{decode:>7.1f}s{ours / one:>7.2f}"
                  f"{ours / decode:>9.2f}{cores:>7.1f}{cpu_ratio:>10.2f}{size_ratio:>8.3f}"
                  f"{psnr:>12.1f}{peak_mib:>7.0f}MB", flush=True)
        if a.pipelines:
            for once in (False, True):
                seconds_taken = statistics.median(pipelines[once]["times"])
                print(f"{'  plain ffmpeg, ' + ('decoded once' if once else 'seeking'):<34}"
                      f"{'':>8}{one:>8.1f}s{decode:>7.1f}s{seconds_taken / one:>7.2f}"
                      f"{seconds_taken / decode:>9.2f}{'':>37}"
                      f"{max(pipelines[once]['memories']) / 1024:>7.0f}MB", flush=True)
    for _, bridge in bridges:
        bridge.close()
    print("\n÷ one: the split export's time over the single run's; ÷ decode: over decoding and "
          "scaling alone;\ncores: CPU time of the export's ffmpeg runs over its wall time; "
          "CPU ÷ one: the CPU time of those runs over the single run's;\nsize: split over single; frames: frames compared;\nmemory: the most its ffmpeg runs held at once "
          "(resident, added up).\nagainst: the other bridges; plain ffmpeg: the two ways a "
          f"split reads its frames, in {parts_at_once} parts at once, without leads or join.")
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
