#!/usr/bin/env python3
"""Sources whose sync samples do not decode on their own, against the same packets with sound
ones, and against the raw ffmpeg command, measured in the same run.

The clean source is x264 with one key frame every 2 s (a closed GOP); the other holds the same
packets but its MP4 names a sync sample every second, key frame or not, as some camera and
streaming files do. For each request: the bridge's time on the clean source against the raw
ffmpeg command it runs there (the fast path: what the seek retries may cost a clean file), the
bridge's time on the false sync points, and the PSNR of the first frame there against the
clean source's (inf: the same picture).

  false_sync.py --bridge build/zelvo-bridge [--reps 5]
"""
import argparse
import base64
import math
import os
import statistics
import struct
import subprocess
import tempfile
import time

from bridge_process import Bridge

SECONDS = 60
SIZE = "1280x720"


def ffmpeg(*args, capture=False):
    run = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args],
                         capture_output=True, check=True)
    return run.stdout if capture else None


def find_box(data, start, end, kind):
    while start + 8 <= end:
        size, name = struct.unpack(">I4s", data[start:start + 8])
        if name == kind:
            return start, size
        start += size
    raise RuntimeError(f"no {kind} box")


def mark_false_sync_samples(src, dst, step):
    """Rewrites the stss of an MP4 whose moov follows its media data: every step-th sample."""
    data = bytearray(open(src, "rb").read())
    path, start, end = [], 0, len(data)
    for kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl"):
        path.append(find_box(data, start, end, kind))
        start, end = path[-1][0] + 8, path[-1][0] + path[-1][1]
    stsz = find_box(data, start, end, b"stsz")
    count = struct.unpack(">I", data[stsz[0] + 16:stsz[0] + 20])[0]
    samples = range(1, count + 1, step)
    stss = struct.pack(">I4sII", 16 + 4 * len(samples), b"stss", 0, len(samples))
    stss += b"".join(struct.pack(">I", n) for n in samples)
    old = find_box(data, start, end, b"stss")
    data[old[0]:old[0] + old[1]] = stss
    for at, size in path:
        struct.pack_into(">I", data, at, size + len(stss) - old[1])
    open(dst, "wb").write(data)


def first_frame(data, work):
    path = os.path.join(work, "first.bin")
    open(path, "wb").write(data)
    return ffmpeg("-i", path, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-",
                  capture=True)


def psnr(a, b):
    if not a or len(a) != len(b):
        return float("nan")
    squared = sum((x - y) ** 2 for x, y in zip(a, b))
    return math.inf if squared == 0 else 10 * math.log10(255 * 255 * len(a) / squared)


def options(source, **extra):
    base = {"input": source, "format": "gif", "start": 30.0, "end": 32.0, "fps": 15,
            "width": 480, "loopCount": 0, "colors": 256, "dither": "sierra2_4a"}
    base.update(extra)
    return base


def raw_command(source, out, start, duration, one_frame):
    graph = ("fps=15,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen=max_colors=256:"
             "stats_mode=diff[p];[b][p]paletteuse=dither=sierra2_4a:diff_mode=rectangle")
    args = ["ffmpeg", "-hide_banner", "-nostats", "-ss", f"{start:.3f}", "-t", f"{duration:.3f}",
            "-i", source, "-an", "-filter_complex", graph, "-loop", "0", "-f", "gif"]
    if one_frame:
        args += ["-frames:v", "1"]
    return args + ["-y", out]


def timed(action, reps):
    times = []
    for _ in range(reps):
        begin = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - begin)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        clean = os.path.join(work, "clean.mp4")
        broken = os.path.join(work, "false_sync.mp4")
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=25:duration={SECONDS}",
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-x264-params", "keyint=50:min-keyint=50:scenecut=0", clean)
        mark_false_sync_samples(clean, broken, 25)
        bridge = Bridge(args.bridge)
        out = os.path.join(work, "out.gif")
        print(f"{SIZE}, {SECONDS} s, key frame every 2 s; the false sync points every 1 s")
        print(f"{'request':34} {'clean':>8} {'raw':>8} {'ratio':>6} {'false sync':>10} "
              f"{'PSNR dB':>8}")
        for name, time_ in (("preview at 31.0 s", 31.0), ("preview at 47.5 s", 47.5)):
            def preview(source):
                seconds, url = bridge.call("render_preview_frame",
                                           {"options": options(source), "time": time_})
                return base64.b64decode(url.split(",", 1)[1])
            clean_s, clean_frame = timed(lambda: preview(clean), args.reps)
            raw_s, _ = timed(lambda: subprocess.run(raw_command(clean, out, time_, 1.0, True),
                                                    capture_output=True, check=True), args.reps)
            broken_s, broken_frame = timed(lambda: preview(broken), args.reps)
            db = psnr(first_frame(clean_frame, work), first_frame(broken_frame, work))
            print(f"{name:34} {clean_s:8.3f} {raw_s:8.3f} {clean_s / raw_s:6.2f} "
                  f"{broken_s:10.3f} {db:8.1f}")

        def export(source):
            bridge.call("export_animation", {"options": options(source, output=out)})
            return open(out, "rb").read()
        clean_s, clean_gif = timed(lambda: export(clean), args.reps)
        raw_s, _ = timed(lambda: subprocess.run(raw_command(clean, out, 30.0, 2.0, False),
                                                capture_output=True, check=True), args.reps)
        broken_s, broken_gif = timed(lambda: export(broken), args.reps)
        db = psnr(first_frame(clean_gif, work), first_frame(broken_gif, work))
        print(f"{'export 30-32 s, first frame':34} {clean_s:8.3f} {raw_s:8.3f} "
              f"{clean_s / raw_s:6.2f} {broken_s:10.3f} {db:8.1f}")

        long = options(clean, start=10.0, end=50.0)
        estimate = {}
        for label, source in (("clean", clean), ("false sync", broken)):
            long["input"] = source
            seconds, estimate[label] = bridge.call("estimate_output_size", {"options": long})
        long["input"] = broken
        long["output"] = out
        _, exported = bridge.call("export_animation", {"options": long})
        print(f"estimate of 10-50 s: clean {estimate['clean']}, false sync "
              f"{estimate['false sync']}, export {exported} bytes "
              f"({estimate['false sync'] / exported:.2f}x)")


if __name__ == "__main__":
    main()
