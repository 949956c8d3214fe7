#!/usr/bin/env python3
"""The export's palette against the raw ffmpeg command of the plain graph, in the same run.

For each clip: the bridge's export and the raw one-run command with the plain palette graph
(palettegen stats_mode=diff, paletteuse diff_mode=rectangle), each timed (median of --reps)
and compared with the source at the same frame rate and width: size, SSIM and PSNR of the whole
animation, and the worst frame's PSNR. Every figure of the bridge is given as a ratio against
the raw command; the quality figures are given for both.

  palette_colours.py --bridge build/zelvo-bridge [--reps 3]
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

from bridge_process import Bridge

SECONDS = 6
CLIPS = {
    # name: lavfi source of SECONDS seconds at 30 fps
    "screen": "color=c=0xf0f0f0:s=1280x720:r=30:d=6,drawgrid=w=160:h=40:color=0xc0c0c0,"
              "drawbox=x='mod(t*200\\,1000)':y=200:w=160:h=100:color=0x3050c0:t=fill",
    "camera": "testsrc2=s=1280x720:r=30:d=6,noise=alls=25:allf=t",
    "animation": "mandelbrot=s=1280x720:r=30,trim=duration=6",
    "motion": "life=s=1280x720:r=30:mold=10:ratio=0.3:death_color=#203040:"
              "life_color=#e0c040,trim=duration=6",
    "dark": "testsrc2=s=1280x720:r=30:d=6,lutyuv=y=val*0.25+4",
    # the pictures a palette of changed pixels alone misses
    "cut to flat": "testsrc2=s=1280x720:r=30:d=3,noise=alls=20:allf=t[m];"
                   "color=c=0x2050c0:s=1280x720:r=30:d=3[f];[m][f]concat=n=2:v=1:a=0",
    "flat after 0.25 s": "color=c=black:s=1280x720:r=30:d=0.25[m];"
                         "color=c=0x30a040:s=1280x720:r=30:d=5.75[f];[m][f]concat=n=2:v=1:a=0",
}


def raw_args(clip, out, fps, width, colors, dither):
    graph = (f"fps={fps},scale={width}:-2:flags=lanczos,split[a][b];"
             f"[a]palettegen=max_colors={colors}:stats_mode=diff[p];"
             f"[b][p]paletteuse=dither={dither}:diff_mode=rectangle")
    return ["-hide_banner", "-nostats", "-ss", "0.000", "-t", f"{SECONDS}.000", "-i", clip, "-an",
            "-filter_complex", graph, "-loop", "0", "-f", "gif", "-y", out]


def quality(ffmpeg, source, animation, fps, width):
    """(SSIM, PSNR, worst frame's PSNR) of the animation against the source."""
    graph = (f"[1:v]fps={fps},scale={width}:-2:flags=lanczos,format=rgb24[ref];"
             "[0:v]format=rgb24[gif];[gif]split[g1][g2];[ref]split[r1][r2];"
             "[g1][r1]ssim;[g2][r2]psnr=stats_file=-")
    run = subprocess.run([ffmpeg, "-hide_banner", "-i", animation, "-t", str(SECONDS), "-i", source,
                          "-filter_complex", graph, "-f", "null", "-"],
                         capture_output=True, text=True, check=True)
    ssim = float(re.search(r"SSIM .*All:([0-9.]+)", run.stderr).group(1))
    psnr = re.search(r"PSNR .*average:([0-9.inf]+)", run.stderr).group(1)
    frames = [float(v) for v in re.findall(r"psnr_avg:([0-9.]+)", run.stdout)]
    return ssim, float(psnr), min(frames) if frames else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--reps", type=int, default=3)
    a = parser.parse_args()
    bridge_path = os.path.abspath(a.bridge)
    ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    work = tempfile.mkdtemp(prefix="zelvo-palette-bench-")
    bridge = Bridge(bridge_path)
    settings = [(480, 256, "sierra2_4a"), (480, 64, "bayer")]
    print(f"zelvo-bridge {bridge_path}\nffmpeg       {ffmpeg}\n{SECONDS} s at 15 fps; "
          "ratios are the bridge's export against the raw command of the plain graph\n")
    print(f"{'clip':<18} {'setting':<16} {'size':>6} {'time':>6}  {'SSIM raw/ours':>15}  "
          f"{'PSNR raw/ours':>13}  {'worst frame raw/ours':>20}")
    size_ratios, time_ratios = [], []
    for name, source in CLIPS.items():
        clip = os.path.join(work, re.sub(r"\W+", "_", name) + ".mp4")
        subprocess.run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip], check=True)
        for width, colors, dither in settings:
            raw = os.path.join(work, "raw.gif")
            ours = os.path.join(work, "ours.gif")
            options = {"input": clip, "output": ours, "format": "gif", "start": 0, "end": SECONDS,
                       "fps": 15, "width": width, "loopCount": 0, "colors": colors,
                       "dither": dither}
            raw_times, our_times = [], []
            for _ in range(a.reps):
                start = time.perf_counter()
                subprocess.run([ffmpeg] + raw_args(clip, raw, 15, width, colors, dither),
                               capture_output=True, check=True)
                raw_times.append(time.perf_counter() - start)
                our_times.append(bridge.call("export_animation", {"options": options})[0])
            raw_q = quality(ffmpeg, clip, raw, 15, width)
            our_q = quality(ffmpeg, clip, ours, 15, width)
            size = os.path.getsize(ours) / os.path.getsize(raw)
            speed = statistics.median(our_times) / statistics.median(raw_times)
            size_ratios.append(size)
            time_ratios.append(speed)
            print(f"{name:<18} {f'{colors} {dither}':<16} {size:6.3f} {speed:6.2f}  "
                  f"{raw_q[0]:.4f}/{our_q[0]:.4f}  {raw_q[1]:5.1f}/{our_q[1]:5.1f}  "
                  f"{raw_q[2]:9.1f}/{our_q[2]:5.1f}", flush=True)
    print(f"\nsize ratio median {statistics.median(size_ratios):.3f}, "
          f"time ratio median {statistics.median(time_ratios):.2f}")
    bridge.close()


if __name__ == "__main__":
    main()
