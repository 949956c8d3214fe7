#!/usr/bin/env python3
"""zelvo-bridge against the raw ffmpeg commands it runs, measured in the same run.

Every figure is a ratio against ffmpeg itself (or, for memory, against a shorter export in the
same bridge build), as medians of several repetitions. The exact ffmpeg command lines are not
rebuilt here: a logging ffmpeg placed beside a copy of the bridge records them, so the direct
runs are exactly what the bridge ran.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bridge_process import Bridge


class Recorder:
    """A bridge beside a logging ffmpeg: which ffmpeg runs does one request make?"""

    def __init__(self, bridge, real_ffmpeg, work):
        self.dir = os.path.join(work, "recorder")
        self.log = os.path.join(self.dir, "log")
        os.makedirs(self.log)
        program = os.path.join(self.dir, "zelvo-bridge")
        try:
            os.link(bridge, program)
        except OSError:
            shutil.copy2(bridge, program)
        script = os.path.join(self.dir, "ffmpeg")
        with open(script, "w") as out:
            out.write("#!/bin/sh\n"
                      f"printf '%s\\0' \"$@\" > '{self.log}'/$(date +%s%N)-$$.args\n"
                      f"exec '{real_ffmpeg}' \"$@\"\n")
        os.chmod(script, 0o755)
        self.bridge = Bridge(program)

    def commands(self, cmd, args):
        for name in os.listdir(self.log):
            os.remove(os.path.join(self.log, name))
        self.bridge.call(cmd, args)
        runs = []
        for name in sorted(os.listdir(self.log)):
            with open(os.path.join(self.log, name), "rb") as f:
                runs.append([a.decode() for a in f.read().split(b"\0")[:-1]])
        return runs

    def close(self):
        self.bridge.close()


def run_direct(real_ffmpeg, args, scratch):
    """Runs one recorded command with its destination moved into `scratch`; seconds."""
    args = list(args)
    if args[-2] == "-y":
        args[-1] = os.path.join(scratch, "direct-" + os.path.basename(args[-1]).lstrip("."))
    start = time.perf_counter()
    proc = subprocess.Popen([real_ffmpeg] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.communicate()
    elapsed = time.perf_counter() - start
    if args[-2] == "-y" and os.path.exists(args[-1]):
        os.remove(args[-1])
    return elapsed


def run_direct_at_once(real_ffmpeg, runs, scratch):
    """All recorded commands started together, as the estimate starts them; seconds."""
    threads = [threading.Thread(target=run_direct, args=(real_ffmpeg, r, scratch)) for r in runs]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def median_pair(reps, bridge_once, direct_once):
    """Interleaved repetitions; (median bridge, median direct)."""
    bridge_times, direct_times = [], []
    for _ in range(reps):
        bridge_times.append(bridge_once())
        direct_times.append(direct_once())
    return statistics.median(bridge_times), statistics.median(direct_times)


def report(label, ours, raw, target):
    ratio = ours / raw
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"  {label:<44} bridge {ours * 1000:9.1f} ms   ffmpeg {raw * 1000:9.1f} ms   "
          f"ratio {ratio:5.3f}  (target <= {target})  {verdict}", flush=True)


class ProcessTree:
    """Samples a process and its children: the most children at once, and the peak of their
    resident memory added up (each process's VmRSS at the same moment)."""

    def __init__(self, pid, interval=0.01):
        self.pid, self.interval = pid, interval
        self.peak_children, self.peak_rss_kib = 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    @staticmethod
    def _rss_kib(pid):
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _children(self):
        found = []
        try:
            for task in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{task}/children") as f:
                    found += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return found

    def _sample(self):
        while not self.done.is_set():
            children = self._children()
            rss = self._rss_kib(self.pid) + sum(self._rss_kib(c) for c in children)
            self.peak_children = max(self.peak_children, len(children))
            self.peak_rss_kib = max(self.peak_rss_kib, rss)
            time.sleep(self.interval)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak_children, self.peak_rss_kib


def estimate_burst(bridge_path, clip, o, count, gap):
    """`count` estimates `gap` seconds apart on a fresh bridge, as a dragged slider sends them.
    (newest estimate's latency, peak children, peak RSS KiB of the bridge and its children)"""
    b = Bridge(bridge_path)
    tree = ProcessTree(b.proc.pid)
    sent = []
    for i in range(count):
        if i:
            time.sleep(gap)
        variant = dict(o, start=o["start"] + 0.01 * i)  # each a little different, as a drag
        sent.append(b.send("estimate_output_size", {"options": variant}))
    answers = [b.wait(request_id) for request_id, _ in sent]
    children, rss = tree.stop()
    b.close()
    end, message = answers[-1]
    if "error" in message:
        raise RuntimeError(f"newest estimate: {message['error']}")
    return end - sent[-1][1], children, rss


def estimate_alone(bridge_path, o):
    """One estimate on a fresh bridge: (latency, peak children, peak RSS KiB)."""
    b = Bridge(bridge_path)
    tree = ProcessTree(b.proc.pid)
    seconds, _ = b.call("estimate_output_size", {"options": o})
    children, rss = tree.stop()
    b.close()
    return seconds, children, rss


def estimate_after_load(bridge_path, o, runs, real_ffmpeg, scratch, seconds):
    """One estimate on a fresh bridge, sent the moment `runs` (the renders of an earlier estimate,
    run raw) are killed after `seconds` of running: the machine as the newest estimate of a
    burst finds it. Its latency in seconds."""
    b = Bridge(bridge_path)
    procs = []
    for r in runs:
        args = list(r)
        args[-1] = os.path.join(scratch, "load-" + os.path.basename(args[-1]).lstrip("."))
        procs.append(subprocess.Popen([real_ffmpeg] + args, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(seconds)
    for p in procs:
        p.kill()
    seconds_taken, _ = b.call("estimate_output_size", {"options": o})
    for p in procs:
        p.wait()
    b.close()
    return seconds_taken


def compare(label, ours, theirs, their_label, target):
    ratio = ours / theirs
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"  {label:<44} {ours * 1000:9.1f} ms   {their_label} {theirs * 1000:9.1f} ms   "
          f"ratio {ratio:5.3f}  (target <= {target})  {verdict}", flush=True)


def burst_section(bridge_path, recorder, real_ffmpeg, scratch, hd, reps):
    print("\n7. six estimates 450 ms apart, 1080p source at full width (GIF 1920 px / 15 fps, "
          "10 s selection), fresh bridge each", flush=True)
    o = options(hd, "gif", 20, 30, width=1920)
    newest_options = dict(o, start=o["start"] + 0.05)  # what the sixth of the burst asks
    runs = recorder.commands("estimate_output_size", {"options": newest_options})
    bursts, alones, loaded, raws = [], [], [], []
    for _ in range(reps):
        bursts.append(estimate_burst(bridge_path, hd, o, 6, 0.45))
        alones.append(estimate_alone(bridge_path, newest_options))
        loaded.append(estimate_after_load(bridge_path, newest_options, runs, real_ffmpeg, scratch,
                                          5 * 0.45))
        raws.append(run_direct_at_once(real_ffmpeg, runs, scratch))
    newest = statistics.median(b[0] for b in bursts)
    alone = statistics.median(a[0] for a in alones)
    burst_children = max(b[1] for b in bursts)
    burst_rss = max(b[2] for b in bursts) / 1024
    alone_children = max(a[1] for a in alones)
    alone_rss = max(a[2] for a in alones) / 1024
    print(f"  burst: peak ffmpeg children {burst_children:3d}, peak RSS bridge + children "
          f"{burst_rss:9.1f} MiB", flush=True)
    print(f"  alone: peak ffmpeg children {alone_children:3d}, peak RSS bridge + children "
          f"{alone_rss:9.1f} MiB", flush=True)
    compare("newest of the burst vs one estimate alone", newest, alone, "alone", 1.05)
    compare("... alone, sent as the same load is killed", newest, statistics.median(loaded),
            "alone", 1.05)
    report(f"newest of the burst vs its {len(runs)} renders at once", newest,
           statistics.median(raws), 1.10)


def options(clip, fmt, start, end, **extra):
    o = {"input": clip, "format": fmt, "start": start, "end": end, "fps": 15, "width": 480,
         "loopCount": 0, "colors": 256, "dither": "sierra2_4a"}
    o.update(extra)
    return o


def make_clip(real_ffmpeg, path, size, seconds):
    subprocess.run([real_ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={size}:rate=30:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", path], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--work", help="directory for clips and outputs (default: a temp dir)")
    parser.add_argument("--only-burst", action="store_true",
                        help="only the burst of estimates (section 7), e.g. to compare two builds")
    a = parser.parse_args()

    bridge_path = os.path.abspath(a.bridge)
    real_ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    work = a.work or tempfile.mkdtemp(prefix="zelvo-bench-")
    scratch = os.path.join(work, "out")
    os.makedirs(scratch, exist_ok=True)
    reps = a.reps
    print(f"zelvo-bridge {bridge_path}\nffmpeg       {real_ffmpeg}\n{os.cpu_count()} CPUs, "
          f"{reps} repetitions, medians", flush=True)

    small = os.path.join(work, "small.mp4")
    hd = os.path.join(work, "hd60.mp4")
    make_clip(real_ffmpeg, small, "320x240", 4)
    make_clip(real_ffmpeg, hd, "1920x1080", 60)

    if a.only_burst:
        recorder = Recorder(bridge_path, real_ffmpeg, work)
        burst_section(bridge_path, recorder, real_ffmpeg, scratch, hd, reps)
        recorder.close()
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
        return

    recorder = Recorder(bridge_path, real_ffmpeg, work)
    bridge = Bridge(bridge_path)

    def direct_all(runs):
        return lambda: sum(run_direct(real_ffmpeg, r, scratch) for r in runs)

    print("\n1. probe_video (both ffmpeg runs, in order)")
    for label, clip in (("1080p H.264", hd), ("320x240 H.264", small)):
        runs = recorder.commands("probe_video", {"path": clip})
        ours, raw = median_pair(reps, lambda: bridge.call("probe_video", {"path": clip})[0],
                                direct_all(runs))
        report(f"{label} ({len(runs)} runs)", ours, raw, 1.05)

    print("\n2. export, 10 s of 1080p at 480 px / 15 fps")
    for label, fmt, ext in (("GIF", "gif", ".gif"), ("APNG", "apng", ".png")):
        o = options(hd, fmt, 20, 30, output=os.path.join(scratch, "export" + ext))
        runs = recorder.commands("export_animation", {"options": o})
        ours, raw = median_pair(reps, lambda: bridge.call("export_animation", {"options": o})[0],
                                direct_all(runs))
        report(label, ours, raw, 1.02)

    print("\n3. bridge peak RSS (VmHWM), GIF 480 px / 15 fps, fresh bridge each")
    peaks = {}
    for seconds in (5, 60):
        b = Bridge(bridge_path)
        o = options(hd, "gif", 0, seconds, output=os.path.join(scratch, f"rss{seconds}.gif"))
        b.call("export_animation", {"options": o})
        peaks[seconds] = b.peak_rss_kib()
        b.close()
    growth = (peaks[60] - peaks[5]) / 1024
    print(f"  {'5 s export':<20} {peaks[5] / 1024:7.2f} MiB\n  {'60 s export':<20} "
          f"{peaks[60] / 1024:7.2f} MiB\n  growth {growth:+.2f} MiB  (target within 2 MiB)  "
          f"{'ok' if abs(growth) <= 2 else 'ABOVE TARGET'}", flush=True)

    print("\n4. render_preview_frame, 1080p source at 480 px")
    for label, fmt in (("GIF", "gif"), ("APNG", "apng")):
        args = {"options": options(hd, fmt, 0, 0), "time": 12.5}
        runs = recorder.commands("render_preview_frame", args)
        ours, raw = median_pair(reps, lambda: bridge.call("render_preview_frame", args)[0],
                                direct_all(runs))
        report(label, ours, raw, 1.05)

    print("\n5. estimate_output_size, long path (10 s of 1080p, GIF 480 px / 15 fps)")
    o = options(hd, "gif", 20, 30)
    runs = recorder.commands("estimate_output_size", {"options": o})
    # Interleaved per repetition, so that a slow phase of a shared machine hits all three alike.
    alone_times = [[] for _ in runs]
    ours_times, together_times = [], []
    for _ in range(reps):
        for times, r in zip(alone_times, runs):
            times.append(run_direct(real_ffmpeg, r, scratch))
        ours_times.append(bridge.call("estimate_output_size", {"options": o})[0])
        together_times.append(run_direct_at_once(real_ffmpeg, runs, scratch))
    ours = statistics.median(ours_times)
    slowest_alone = max(statistics.median(times) for times in alone_times)
    report(f"vs slowest of its {len(runs)} renders alone", ours, slowest_alone, 1.3)
    report(f"vs the same {len(runs)} renders started at once", ours,
           statistics.median(together_times), 1.05)

    print("\n6. estimate accuracy, |estimate - export| / export, 1080p source, 480 px / 15 fps")
    variants = [(f"GIF {c} colours, {d}", "gif", {"colors": c, "dither": d})
                for c in (256, 32) for d in ("sierra2_4a", "floyd_steinberg", "bayer", "none")]
    variants += [("APNG full colour", "apng", {}), ("APNG palette", "apng", {"apngPalette": True})]
    errors = []
    for seconds in (10, 30):
        for label, fmt, extra in variants:
            o = options(hd, fmt, 5, 5 + seconds, **extra)
            _, estimate = bridge.call("estimate_output_size", {"options": o})
            o["output"] = os.path.join(scratch, "accuracy." + ("png" if fmt == "apng" else "gif"))
            _, size = bridge.call("export_animation", {"options": o})
            error = abs(estimate - size) / size
            errors.append(error)
            print(f"  {seconds:2d} s  {label:<32} estimate {estimate:>10}  export {size:>10}  "
                  f"error {error * 100:6.2f} %", flush=True)
    print(f"  median error {statistics.median(errors) * 100:.2f} %, "
          f"worst {max(errors) * 100:.2f} %")

    burst_section(bridge_path, recorder, real_ffmpeg, scratch, hd, reps)

    bridge.close()
    recorder.close()
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
