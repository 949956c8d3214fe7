#!/usr/bin/env python3
"""The size estimate's latency and accuracy, the preview on a long-GOP clip, and the look of
fitted files, each figure beside the export's own time and the raw one-run ffmpeg command
measured in the same run.

1. Estimates: for each case, the latency of estimate_output_size on a bridge that has probed the
   file (as the page does), the export's own time, and the raw one-run ffmpeg command; the
   estimate's error against the exported file. Cases: the table of slow estimates, three sources
   that were missed (a 1024 px GIF of an 8 s MPEG-4 AVI, 208 s at 32 colours with Bayer, 2 min
   of noisy 720p at 480 px) and our own GIF engine.
2. Previews on a 720p 4:4:4 H.264 clip with open GOPs and a key frame every 3.5 s: each preview
   after the first against the raw one-frame command at the same time.
3. Fits: fit_output_size then the export with maxBytes at 2, 5 and 10 Mo, on four sources, for
   this build and (with --against) another one: the fitted file's SSIM against the source (rgb24,
   at the user's width and frame rate), and whether it is under its limit.

  estimate_speed.py --bridge build/zelvo-bridge [--against old/zelvo-bridge] [--only 1,2,3]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bridge_process import Bridge

MO = 1048576


def lavfi(ffmpeg, path, graph, encode):
    if not os.path.exists(path):
        subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        graph] + encode + [path], check=True)
    return path


def sources(ffmpeg, work):
    x264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
    return {
        # camera-like: 1080p with grain that changes every frame
        "hd": lavfi(ffmpeg, f"{work}/hd.mp4",
                    "testsrc2=size=1920x1080:rate=30:duration=12,noise=alls=10:allf=t+u",
                    x264 + ["-crf", "20"]),
        # 4:4:4 H.264, open GOPs, a key frame every 3.5 s
        "longgop": lavfi(ffmpeg, f"{work}/longgop444.mp4",
                         "testsrc2=size=1280x720:rate=25:duration=30,noise=alls=12:allf=t",
                         ["-c:v", "libx264", "-preset", "veryfast", "-g", "88", "-x264-params",
                          "open_gop=1:scenecut=0", "-pix_fmt", "yuv444p"]),
        # MPEG-4 part 2 in AVI, B-frames, 8 s
        "avi": lavfi(ffmpeg, f"{work}/mpeg4.avi",
                     "testsrc2=size=1280x720:rate=25:duration=10,noise=alls=8:allf=t",
                     ["-c:v", "mpeg4", "-q:v", "4", "-bf", "2", "-g", "250"]),
        # a long recording of flat-ish motion
        "long": lavfi(ffmpeg, f"{work}/long.mp4",
                      "testsrc2=size=640x360:rate=24:duration=215,hue=H=t/9",
                      x264 + ["-preset", "ultrafast"]),
        # two minutes of noisy 720p
        "noisy": lavfi(ffmpeg, f"{work}/noisy720.mp4",
                       "testsrc2=size=1280x720:rate=25:duration=125,noise=alls=22:allf=t",
                       x264 + ["-preset", "ultrafast", "-crf", "23"]),
        # a screen recording: still, a moving box and text lines
        "screen": lavfi(ffmpeg, f"{work}/screen.mp4",
                        "color=c=0xf0f0f0:s=1920x1080:r=30:d=12,drawgrid=w=240:h=60:color=0xc0c0c0,"
                        "drawbox=x='mod(t*300\\,1600)':y=300:w=240:h=160:color=0x3050c0:t=fill,"
                        "drawbox=x=100:y='200+mod(t*90\\,600)':w=900:h=40:color=0x202020:t=fill",
                        x264),
        # flat-colour animation
        "flat": lavfi(ffmpeg, f"{work}/flat.mp4", "mandelbrot=s=1280x720:r=30,trim=duration=12",
                      x264),
    }


def options(src, fmt, start, end, fps=15, width=480, colors=256, dither="sierra2_4a", **extra):
    o = {"input": src, "format": fmt, "start": start, "end": end, "fps": fps, "width": width,
         "loopCount": 0, "colors": colors, "dither": dither}
    o.update(extra)
    return o


def raw_command(ffmpeg, o, out):
    """The export as one ffmpeg run, as the recipe writes it."""
    scale = f"fps={o['fps']},scale={o['width']}:-2:flags=lanczos"
    head = [ffmpeg, "-hide_banner", "-nostats", "-loglevel", "error", "-ss", f"{o['start']:.3f}",
            "-t", f"{o['end'] - o['start']:.3f}", "-i", o["input"], "-an"]
    if o["format"] == "gif":
        graph = (f"{scale},split[a][b];[a]palettegen=max_colors={o['colors']}:stats_mode=diff[p];"
                 f"[b][p]paletteuse=dither={o['dither']}:diff_mode=rectangle")
        return head + ["-filter_complex", graph, "-loop", "0", "-f", "gif", "-y", out]
    pred = ["-pred", "mixed", "-compression_level", "9"] if o.get("apngMaxCompression") else \
        ["-pred", "paeth"]
    return head + ["-filter_complex", scale, *pred, "-plays", "0", "-f", "apng", "-y", out]


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def estimate_cases(s):
    lg, hd = s["longgop"], s["hd"]
    return [
        ("480 px GIF", options(hd, "gif", 1, 9)),
        ("960 px GIF", options(hd, "gif", 1, 9, width=960)),
        ("APNG 480 px", options(hd, "apng", 1, 9)),
        ("APNG Maximale 480 px", options(hd, "apng", 1, 9, apngMaxCompression=True)),
        ("long-GOP 4:4:4, 480 px GIF", options(lg, "gif", 10, 18)),
        ("3 s GIF 1920 px", options(hd, "gif", 2, 5, width=1920)),
        ("3 s APNG 1920 px", options(hd, "apng", 2, 5, width=1920)),
        ("8 s APNG Maximale 640 px", options(hd, "apng", 2, 10, width=640,
                                             apngMaxCompression=True)),
        ("14 s GIF 640 px 20 fps, long-GOP", options(lg, "gif", 8, 22, fps=20, width=640)),
        ("miss: 1024 px GIF, 8 s MPEG-4 AVI", options(s["avi"], "gif", 1, 9, width=1024)),
        ("miss: 208 s, 32 colours, Bayer", options(s["long"], "gif", 3, 211, colors=32,
                                                   dither="bayer")),
        ("miss: 2 min noisy 720p, 480 px", options(s["noisy"], "gif", 2, 122)),
        ("engine q90, 480 px", options(hd, "gif", 1, 9, gifEngine="imagequant", gifQuality=90)),
        ("engine q40, noisy 480 px", options(s["noisy"], "gif", 10, 30, gifEngine="imagequant",
                                             gifQuality=40)),
    ]


def section_estimates(bridge_path, ffmpeg, s, work):
    print("\n1. estimate latency and error (a fresh bridge per case, which has probed the file)")
    print(f"  {'case':<36}{'estimate':>9}{'export':>9}{'raw':>8}{'÷ export':>10}{'÷ raw':>8}"
          f"{'error':>9}", flush=True)
    errors, latencies = [], []
    for label, o in estimate_cases(s):
        ext = "png" if o["format"] == "apng" else "gif"
        bridge = Bridge(bridge_path)
        bridge.call("probe_video", {"path": o["input"]})
        latency, estimate = bridge.call("estimate_output_size", {"options": o})
        export_time, size = bridge.call("export_animation",
                                        {"options": dict(o, output=f"{work}/out.{ext}")})
        bridge.close()
        raw = timed(raw_command(ffmpeg, o, f"{work}/raw.{ext}"))
        error = (estimate - size) / size
        errors.append(error)
        latencies.append((label, latency))
        print(f"  {label:<36}{latency:>8.2f}s{export_time:>8.2f}s{raw:>7.2f}s"
              f"{latency / export_time:>10.2f}{latency / raw:>8.2f}{error * 100:>+8.1f}%",
              flush=True)
    absolute = [abs(e) for e in errors]
    print(f"  |error| median {statistics.median(absolute) * 100:.1f} %, worst "
          f"{max(absolute) * 100:.1f} %; latency median "
          f"{statistics.median(t for _, t in latencies):.2f} s")


def section_previews(bridge_path, ffmpeg, s, work):
    print("\n2. previews on the long-GOP 4:4:4 clip (480 px GIF, selection 10-24 s, 20 fps)")
    o = options(s["longgop"], "gif", 10, 24, fps=20)
    bridge = Bridge(bridge_path)
    bridge.call("probe_video", {"path": o["input"]})
    first, _ = bridge.call("render_preview_frame", {"options": o, "time": 15.3})
    print(f"  first preview (palette of the selection and the decode checks): {first:.2f} s")
    ratios = []
    for t in (22.9, 18.1, 12.7, 20.3, 23.8):
        ours, _ = bridge.call("render_preview_frame", {"options": o, "time": t})
        raw = timed([ffmpeg, "-hide_banner", "-loglevel", "error", "-ss", f"{t:.3f}", "-i",
                     o["input"], "-an", "-frames:v", "1", "-vf", "scale=480:-2:flags=lanczos",
                     "-y", f"{work}/frame.gif"])
        ratios.append(ours / raw)
        print(f"  at {t:5.1f} s  preview {ours:5.2f} s  raw one frame {raw:5.2f} s  "
              f"ratio {ours / raw:5.2f}", flush=True)
    bridge.close()
    print(f"  ratio median {statistics.median(ratios):.2f}, worst {max(ratios):.2f}")


def ssim_of(ffmpeg, animation, o):
    """SSIM of an animation against its selection of the source, in rgb24, at the user's width
    and frame rate, frame for frame."""
    fps, width = o["fps"], o["width"]
    tail = f",format=rgb24,settb=1/{fps},setpts=N"
    graph = (f"[1:v]fps={fps},scale={width}:-2:flags=lanczos{tail}[ref];[0:v]fps={fps}{tail}[c];"
             "[c][ref]scale2ref=flags=bicubic[cs][rs];[cs][rs]ssim")
    run = subprocess.run([ffmpeg, "-hide_banner", "-nostats", "-i", animation, "-ss",
                          f"{o['start']:.3f}", "-t", f"{o['end'] - o['start']:.3f}", "-i",
                          o["input"], "-filter_complex", graph, "-f", "null", "-"],
                         capture_output=True, text=True, check=True)
    return float(re.findall(r"All:([0-9.]+)", run.stderr)[-1])


def section_fits(bridges, ffmpeg, s, work):
    print("\n3. fitted files: SSIM against the source at the user's settings (640 px, 20 fps, "
          "256 colours, 10 s)")
    cases = [("camera-like grain", s["hd"]), ("screen recording", s["screen"]),
             ("flat animation", s["flat"]), ("long-GOP 720p", s["longgop"])]
    results = {name: [] for name, _ in bridges}
    for label, src in cases:
        o = options(src, "gif", 1, 11, fps=20, width=640)
        for limit_mo in (2, 5, 10):
            limit = limit_mo * MO
            line = f"  {label:<18} {limit_mo:>2} Mo"
            for name, path in bridges:
                bridge = Bridge(path)
                _, full = bridge.call("estimate_output_size", {"options": o})
                fit_time, fit = bridge.call("fit_output_size",
                                            {"options": o, "maxBytes": limit, "estimate": full})
                fo = dict(fit["options"], output=f"{work}/fit-{name}.gif")
                _, answer, err = bridge.ask("export_animation", {"options": fo, "maxBytes": limit})
                bridge.close()
                if err:
                    line += f"   {name}: {err[:40]}"
                    results[name].append((None, False))
                    continue
                done = answer["options"]
                ssim = ssim_of(ffmpeg, fo["output"], o)
                under = answer["bytes"] <= limit
                results[name].append((ssim, under))
                line += (f"   {name}: {done['colors']:>3} col {done['fps']:>2} fps {done['width']:>3} px"
                         f" SSIM {ssim:.4f} {answer['bytes'] / limit:4.2f} of limit, fit {fit_time:4.1f} s")
            print(line, flush=True)
    for name, _ in bridges:
        values = [v for v, _ in results[name] if v is not None]
        over = sum(1 for v, under in results[name] if v is not None and not under)
        print(f"  {name}: median SSIM {statistics.median(values):.4f} over {len(values)} files, "
              f"{over} over the limit")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--against", help="another build's zelvo-bridge, for the fits")
    parser.add_argument("--only", default="1,2,3", help="sections to run, e.g. 1,3")
    parser.add_argument("--work", help="directory for the clips and outputs (kept)")
    a = parser.parse_args()
    bridge_path = os.path.abspath(a.bridge)
    ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    work = a.work or tempfile.mkdtemp(prefix="zelvo-bench-estimate-")
    os.makedirs(work, exist_ok=True)
    print(f"zelvo-bridge {bridge_path}\nffmpeg       {ffmpeg}\n{len(os.sched_getaffinity(0))} CPUs",
          flush=True)
    s = sources(ffmpeg, work)
    only = set(a.only.split(","))
    if "1" in only:
        section_estimates(bridge_path, ffmpeg, s, work)
    if "2" in only:
        section_previews(bridge_path, ffmpeg, s, work)
    if "3" in only:
        bridges = [("new", bridge_path)]
        if a.against:
            bridges.insert(0, ("old", os.path.abspath(a.against)))
        section_fits(bridges, ffmpeg, s, work)
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
