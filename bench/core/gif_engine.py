#!/usr/bin/env python3
"""The GIF engine against the palettegen graph and the gifski encoder, on the same frames.

For each source, 8 s at 480 px and 15 fps: ffmpeg resamples and scales the frames once into a
raw file (timed: the decode-and-scale floor). Then, on those same frames:
  - the palettegen/paletteuse graph, as one raw ffmpeg command (the reference for time),
  - the engine at several qualities,
  - gifski at several qualities, when its binary is found (npm package gifski 1.7.1),
each measured by size, SSIM and PSNR in rgb24 against the raw frames, and time. Below the
table: the engine's SSIM at the size of the graph and of gifski q90 (interpolated between its
qualities), and its size at gifski q90's SSIM.

  gif_engine.py --engine build-test/gif-engine-bench [--gifski PATH] [--threads N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SECONDS, WIDTH, FPS = 8, 480, 15
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"

SOURCES = [
    ("camera-like grain, 1080p",
     "testsrc2=s=1920x1080:r=30,noise=alls=24:allf=t+u"),
    ("screen recording",
     "color=c=0xf4f4f4:s=1280x720:r=30[bg];smptebars=s=420x240:r=30[win];"
     "color=c=black:s=12x18:r=30[cursor];[bg][win]overlay=80:120[a];"
     f"[a]drawtext=fontfile={FONT}:fontsize=26:x=600:y=140:text='Terminal %{{n}}',"
     f"drawtext=fontfile={FONT}:fontsize=22:x=600:y=200:text='$ make -j8 check',"
     "drawbox=x=600:y=260:w=500:h=6:c=0x3070ff:t=fill[b];"
     "[b][cursor]overlay=x='300+250*sin(t/2)':y='420+60*cos(t/3)'"),
    ("flat-colour animation", "testsrc2=s=1280x720:r=30"),
    # No real footage reaches this machine: a stand-in with what filmed video has (soft
    # focus, a drifting camera, fine grain, motion everywhere).
    ("camera stand-in, 720p (no real clip here)",
     "testsrc2=s=1280x720:r=30,rotate=0.04*sin(t):c=black,gblur=sigma=1.5,"
     "noise=alls=8:allf=t+u,hue=s=0.8"),
]
ENGINE_QUALITIES = [100, 95, 92, 90, 85, 80, 70]
GIFSKI_QUALITIES = [90, 70]


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def timed(args):
    t = time.monotonic()
    run(args)
    return time.monotonic() - t


def likeness(gif, raw, size):
    """SSIM and PSNR of a GIF against the raw frames, in rgb24."""
    out = subprocess.run(
        ["ffmpeg", "-hide_banner", "-i", gif, "-f", "rawvideo", "-pix_fmt", "rgba", "-s", size,
         "-r", str(FPS), "-i", raw, "-lavfi",
         # Paired by frame number: the GIF's times are rounded to centiseconds, and pairing by
         # time would now and then set a frame against its neighbour.
         "[0:v]settb=1/15,setpts=N,format=rgb24,split[a0][a1];"
         "[1:v]settb=1/15,setpts=N,format=rgb24,split[b0][b1];"
         "[a0][b0]ssim;[a1][b1]psnr", "-f", "null", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stderr
    ssim = float(re.search(r"SSIM .*All:([0-9.]+)", out).group(1))
    psnr = re.search(r"PSNR .*average:([0-9.inf]+)", out).group(1)
    return ssim, float(psnr) if psnr != "inf" else float("inf")


def find_gifski(given, cache):
    if given:
        return given
    for path in [shutil.which("gifski"), os.path.join(cache, "node_modules/gifski/bin/debian/gifski")]:
        if path and os.path.exists(path):
            return path
    # The npm package ships the binary; it is a reference for measuring only.
    try:
        run(["npm", "install", "--no-save", "--no-audit", "--no-fund", "--prefix", cache,
             "gifski@1.7.1"])
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None
    path = os.path.join(cache, "node_modules/gifski/bin/debian/gifski")
    return path if os.path.exists(path) else None


def at_size(points, size):
    """SSIM interpolated at a size from (size, ssim) points, or None outside them."""
    points = sorted(points)
    for (s0, q0), (s1, q1) in zip(points, points[1:]):
        if s0 <= size <= s1:
            return q0 + (q1 - q0) * (size - s0) / (s1 - s0) if s1 > s0 else q0
    return None


def size_at(points, ssim):
    points = sorted(points)
    for (s0, q0), (s1, q1) in zip(points, points[1:]):
        if min(q0, q1) <= ssim <= max(q0, q1):
            return s0 + (s1 - s0) * (ssim - q0) / (q1 - q0) if q1 != q0 else s0
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--gifski")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()
    cache = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".cache")
    gifski = find_gifski(args.gifski, cache)
    if not gifski:
        print("gifski not found: its rows are left out", file=sys.stderr)

    work = tempfile.mkdtemp(prefix="zelvo-gif-engine-")
    try:
        for label, graph in SOURCES:
            raw = os.path.join(work, "frames.rgba")
            decode = timed(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph, "-t", str(SECONDS),
                            "-vf", f"fps={FPS},scale={WIDTH}:-2:flags=lanczos,format=rgba",
                            "-f", "rawvideo", "-y", raw])
            frames = os.path.getsize(raw)
            height = None
            for h in range(2, 4000, 2):
                if frames % (WIDTH * h * 4) == 0 and frames // (WIDTH * h * 4) == SECONDS * FPS:
                    height = h
                    break
            size = f"{WIDTH}x{height}"
            raw_in = ["-f", "rawvideo", "-pix_fmt", "rgba", "-s", size, "-r", str(FPS), "-i", raw]
            rows = []
            out = os.path.join(work, "recipe.gif")
            t = timed(["ffmpeg", "-v", "error", *raw_in, "-filter_complex",
                       "split[a][b];[a]palettegen=stats_mode=diff[p];"
                       "[b][p]paletteuse=dither=sierra2_4a:diff_mode=rectangle",
                       "-f", "gif", "-y", out])
            recipe = (os.path.getsize(out), *likeness(out, raw, size), t)
            rows.append(("palettegen graph", *recipe))
            engine_points = []
            for q in ENGINE_QUALITIES:
                out = os.path.join(work, f"engine{q}.gif")
                t = time.monotonic()
                run([args.engine, raw, str(WIDTH), str(height), str(FPS), str(q),
                     str(args.threads), out])
                t = time.monotonic() - t
                row = (os.path.getsize(out), *likeness(out, raw, size), t)
                engine_points.append((row[0], row[1]))
                rows.append((f"engine q{q}", *row))
            gifski_rows = {}
            if gifski:
                pngs = os.path.join(work, "png")
                os.makedirs(pngs, exist_ok=True)
                run(["ffmpeg", "-v", "error", *raw_in, os.path.join(pngs, "f%04d.png")])
                names = sorted(os.path.join(pngs, n) for n in os.listdir(pngs))
                for q in GIFSKI_QUALITIES:
                    out = os.path.join(work, f"gifski{q}.gif")
                    t = timed([gifski, "-q", "--fps", str(FPS), "--quality", str(q), "-o", out,
                               *names])
                    gifski_rows[q] = (os.path.getsize(out), *likeness(out, raw, size), t)
                    rows.append((f"gifski q{q}", *gifski_rows[q]))
                shutil.rmtree(pngs)

            print(f"\n{label}: {SECONDS * FPS} frames at {size}; decode and scale {decode:.2f} s")
            print(f"{'encoder':18} {'bytes':>10} {'SSIM':>7} {'PSNR':>6} {'time s':>7} "
                  f"{'÷ graph time':>12}")
            for name, b, ssim, psnr, t in rows:
                print(f"{name:18} {b:>10} {ssim:7.4f} {psnr:6.2f} {t:7.2f} {t / recipe[3]:12.2f}")
            notes = []
            s = at_size(engine_points, recipe[0])
            if s is None and engine_points[0][0] < recipe[0]:
                notes.append(f"engine q100: {engine_points[0][0] / recipe[0]:.2f}× the graph's "
                             f"size at SSIM {engine_points[0][1]:.4f} (graph {recipe[1]:.4f})")
            else:
                notes.append(f"engine SSIM at the graph's size: "
                             f"{'%.4f' % s if s is not None else 'outside the qualities'} "
                             f"(graph {recipe[1]:.4f})")
            if 90 in gifski_rows:
                g = gifski_rows[90]
                s = at_size(engine_points, g[0])
                notes.append(f"engine SSIM at gifski q90's size: "
                             f"{'%.4f' % s if s is not None else 'outside'} (gifski {g[1]:.4f})")
                b = size_at(engine_points, g[1])
                notes.append(f"engine size at gifski q90's SSIM: "
                             f"{'%.2f× gifski' % (b / g[0]) if b else 'not reached'}")
            for note in notes:
                print("  " + note)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
