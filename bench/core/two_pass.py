#!/usr/bin/env python3
"""Long GIF and APNG-palette exports: one ffmpeg run against the palette run + frame runs.

For each length, at 480 px / 15 fps from a 640x360 source:
  - the one-run command (what the export ran before two runs existed): peak RSS, time, and
    when its progress first moved;
  - the bridge's export, which runs the palette first, then the frames onto it (in parts at
    once on a machine with several cores): the peak RSS of the palette run and of the largest
    frame run, its time as a ratio against the same commands run directly (palette, then the
    frame runs together), the share of the palette run, and when its progress first moved.
The commands are not rebuilt here: a recorder beside a copy of the bridge logs them, so the
direct runs are exactly what the bridge ran. Heavy (the 10-minute one run takes ~5 GB): run
under `flock /work/heavy.lock`. --minutes 1 makes it quick.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from bridge_process import Bridge


def run_measured(argv):
    """(seconds, peak RSS in MiB, seconds until out_time_us first moved, or None)"""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    first_move = None
    for line in proc.stdout:
        if first_move is None and line.startswith("out_time_us="):
            value = line.strip().split("=", 1)[1]
            if value.lstrip("-").isdigit() and int(value) > 0:
                first_move = time.perf_counter() - start
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"ffmpeg failed: {' '.join(argv[:12])} ...")
    return elapsed, usage.ru_maxrss / 1024, first_move


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--minutes", default="1,5,10", help="comma-separated lengths")
    parser.add_argument("--formats", default="gif", help="gif and/or apng (APNG palette)")
    parser.add_argument("--work", help="directory for clips and outputs (default: a temp dir)")
    a = parser.parse_args()
    lengths = [float(m) for m in a.minutes.split(",")]

    bridge_path = os.path.abspath(a.bridge)
    real_ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    work = a.work or tempfile.mkdtemp(prefix="zelvo-bench-2pass-")
    os.makedirs(work, exist_ok=True)
    clip = os.path.join(work, "source.mp4")
    if not os.path.exists(clip):
        subprocess.run([real_ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", f"testsrc2=size=640x360:rate=30:duration={max(lengths) * 60 + 2}",
                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip],
                       check=True)

    # The recorder: a copy of the bridge whose ffmpeg logs its arguments, then runs the real one.
    rec = os.path.join(work, "recorder")
    log = os.path.join(rec, "log")
    shutil.rmtree(rec, ignore_errors=True)
    os.makedirs(log)
    shutil.copy2(bridge_path, os.path.join(rec, "zelvo-bridge"))
    with open(os.path.join(rec, "ffmpeg"), "w") as out:
        out.write("#!/bin/sh\n"
                  f"printf '%s\\0' \"$@\" > '{log}'/$(date +%s%N)-$$.args\n"
                  f"exec '{real_ffmpeg}' \"$@\"\n")
    os.chmod(os.path.join(rec, "ffmpeg"), 0o755)
    env = dict(os.environ, TMPDIR=work)
    bridge = Bridge(os.path.join(rec, "zelvo-bridge"), env=env)

    def recorded_runs():
        runs = []
        for name in sorted(os.listdir(log)):
            with open(os.path.join(log, name), "rb") as f:
                args = [x.decode() for x in f.read().split(b"\0")[:-1]]
            os.remove(os.path.join(log, name))
            if "-filter_complex" in args:
                runs.append(args)
        return runs

    print(f"ffmpeg {real_ffmpeg}, source 640x360 30 fps, output 480 px 15 fps, {os.cpu_count()} CPUs")
    print(f"{'':14}{'one run':>32}   {'two runs (bridge)':>60}")
    print(f"{'':14}{'time':>9} {'peak RSS':>11} {'moves':>8}   {'time':>9} {'vs ffmpeg':>9} "
          f"{'palette':>8} {'RSS pal.':>10} {'RSS frames':>10} {'moves':>7}   time 2/1  RSS 2/1")
    for fmt in a.formats.split(","):
        ext = ".gif" if fmt == "gif" else ".png"
        for minutes in lengths:
            seconds = minutes * 60
            options = {"input": clip, "format": fmt, "start": 1, "end": 1 + seconds, "fps": 15,
                       "width": 480, "loopCount": 0, "colors": 256, "dither": "sierra2_4a",
                       "apngPalette": True, "output": os.path.join(work, "bridge" + ext)}
            recorded_runs()
            ours, ours_moved = bridge.export_timed(options)
            two = recorded_runs()
            if len(two) < 2:
                raise RuntimeError(f"expected a palette run and frame runs, got {len(two)} run(s)")
            # The one-run command: what a short selection gets, with this selection's length.
            short = dict(options, end=3)
            bridge.export_timed(short)
            one = recorded_runs()[0]
            one[one.index("-t") + 1] = two[0][two[0].index("-t") + 1]
            one[-1] = os.path.join(work, "one" + ext)

            # The palette run, then the frame runs started together, as the bridge runs them.
            palette = run_measured([real_ffmpeg] + two[0])
            results = [None] * (len(two) - 1)
            def frames_run(i):
                results[i] = run_measured([real_ffmpeg] + two[i + 1])
            started = time.perf_counter()
            threads = [threading.Thread(target=frames_run, args=(i,)) for i in range(len(results))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            frames_time = time.perf_counter() - started
            frames_rss = max(r[1] for r in results)
            direct = [palette, (frames_time, frames_rss, None)]
            one_time, one_rss, one_moved = run_measured([real_ffmpeg] + one)
            raw_two = direct[0][0] + direct[1][0]
            share = direct[0][0] / raw_two
            label = f"{fmt} {minutes:g} min"
            moved = lambda v: f"{v:6.1f} s" if v is not None else "   never"
            print(f"{label:<14}{one_time:8.1f}s {one_rss:8.0f} MiB {moved(one_moved):>8}   "
                  f"{ours:8.1f}s {ours / raw_two:9.3f} {share:8.2f} {direct[0][1]:6.0f} MiB "
                  f"{direct[1][1]:6.0f} MiB {moved(ours_moved):>7}   {raw_two / one_time:8.2f} "
                  f"{max(direct[0][1], direct[1][1]) / one_rss:8.3f}   ({len(two) - 1} frame runs)",
                  flush=True)
            for path in (options["output"], one[-1]):
                if os.path.exists(path):
                    os.remove(path)
    bridge.close()
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
