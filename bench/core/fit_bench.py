#!/usr/bin/env python3
"""Fitting exports under a size limit, through zelvo-bridge, on varied generated material.

For each clip, format and limit: the time of fit_output_size (bridge pinned to two cores when
--cores 2), whether the first real export at the fitted settings already fits, whether the
export with maxBytes fits after its verification, and final size / limit. Then the accuracy of
the estimate itself: |estimate - export| / export for the editor's default settings, on short
and long selections.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from bridge_process import Bridge

CLIPS = {
    # name: (lavfi source, extra encoder options, extension)
    "screen": ("color=c=0xf0f0f0:s=1920x1080:r=30:d=12,drawgrid=w=240:h=60:color=0xc0c0c0,"
               "drawbox=x='mod(t*300\\,1600)':y=300:w=240:h=160:color=0x3050c0:t=fill,"
               "drawbox=x=100:y='200+mod(t*90\\,600)':w=900:h=40:color=0x202020:t=fill",
               ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"], ".mp4"),
    "camera": ("testsrc2=s=1920x1080:r=30:d=12,noise=alls=25:allf=t",
               ["-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p"], ".mp4"),
    "animation": ("mandelbrot=s=1280x720:r=30,trim=duration=12",
                  ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"], ".mp4"),
    "motion": ("life=s=1280x720:r=30:mold=10:ratio=0.3:death_color=#203040:life_color=#e0c040,"
               "trim=duration=12,format=yuv420p",
               ["-c:v", "libx264", "-preset", "ultrafast", "-g", "30"], ".mp4"),
    "dark": ("testsrc2=s=1920x1080:r=30:d=12,lutyuv=y=val*0.25+4",
             ["-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p"], ".mp4"),
    "alpha": ("testsrc2=s=640x360:r=30:d=12,format=rgba,geq=r='r(X\\,Y)':g='g(X\\,Y)':b='b(X\\,Y)':"
              "a='clip(128+127*sin(X/40+T*3)\\,0\\,255)'", ["-c:v", "qtrle"], ".mov"),
}


def options(clip, fmt, start, end, alpha=False):
    return {"input": clip, "format": fmt, "start": start, "end": end, "fps": 15, "width": 480,
            "loopCount": 0, "colors": 256, "dither": "sierra2_4a", "keepAlpha": alpha}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--cores", default="0,1", help="CPUs the bridge runs on (taskset -c); '' for all")
    parser.add_argument("--work")
    a = parser.parse_args()
    bridge_path = os.path.abspath(a.bridge)
    ffmpeg = os.path.realpath(os.path.join(os.path.dirname(bridge_path), "ffmpeg"))
    work = a.work or tempfile.mkdtemp(prefix="zelvo-fit-bench-")
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    print(f"zelvo-bridge {bridge_path}\nffmpeg       {ffmpeg}\nbridge on CPUs: {a.cores or 'all'}",
          flush=True)

    clips = {}
    for name, (source, encode, ext) in CLIPS.items():
        path = os.path.join(work, name + ext)
        if not os.path.exists(path):
            subprocess.run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", source] + encode + [path],
                           check=True)
        clips[name] = path

    bridge = Bridge(bridge_path, prefix=["taskset", "-c", a.cores] if a.cores else [])
    cases = [(name, "gif") for name in clips if name != "alpha"]
    cases += [("alpha", "apng"), ("camera", "apng"), ("screen", "apng")]

    print("\n1. accuracy of the estimate at the editor's settings (480 px, 15 fps, 256 colours)")
    errors, signed = [], []
    for name, fmt in cases:
        for label, start, end in (("10 s", 1, 11), ("2.5 s", 4, 6.5)):
            o = options(clips[name], fmt, start, end, alpha=(name == "alpha"))
            _, estimate, err = bridge.ask("estimate_output_size", {"options": o})
            o["output"] = os.path.join(out, "accuracy." + ("png" if fmt == "apng" else "gif"))
            _, size, err2 = bridge.ask("export_animation", {"options": o})
            if err or err2:
                print(f"  {name} {fmt} {label}: {err or err2}")
                continue
            e = (estimate - size) / size
            errors.append(abs(e))
            signed.append(e)
            print(f"  {name:<10} {fmt:<4} {label:<6} estimate {estimate:>10}  export {size:>10}  "
                  f"error {e * 100:+7.2f} %", flush=True)
    print(f"  |error| median {statistics.median(errors) * 100:.2f} %, worst {max(errors) * 100:.2f} %;"
          f" signed median {statistics.median(signed) * 100:+.2f} %")

    print("\n2. fit_output_size, then the export with maxBytes (10 s selections)")
    fit_times, first_fits, final_fits, ratios, est_errors = [], [], [], [], []
    possible = 0
    for name, fmt in cases:
        o = options(clips[name], fmt, 1, 11, alpha=(name == "alpha"))
        _, full, _ = bridge.ask("estimate_output_size", {"options": o})
        for share in (0.7, 0.4, 0.15, 0.01):
            limit = int(full * share)
            # As the page asks: with the estimate it already shows for these settings.
            seconds, fit, err = bridge.ask("fit_output_size",
                                            {"options": o, "maxBytes": limit, "estimate": full})
            if err:
                print(f"  {name} {fmt} {limit}: {err}")
                continue
            fit_times.append(seconds)
            fo = fit["options"]
            line = (f"  {name:<10} {fmt:<4} limit {limit:>9} ({share:4.2f})"
                    f"  fit {seconds:5.2f} s  -> {fo['width']} px {fo['fps']} fps"
                    f"{' %d col' % fo['colors'] if fmt == 'gif' else ''}  est {fit['estimate']:>9}"
                    f"  fits {fit['fits']}")
            if not fit["fits"]:
                print(line + "  (impossible)", flush=True)
                continue
            possible += 1
            fo = dict(fo, output=os.path.join(out, "first." + ("png" if fmt == "apng" else "gif")))
            _, first, _ = bridge.ask("export_animation", {"options": fo})
            first_fits.append(first <= limit)
            est_errors.append(abs(fit["estimate"] - first) / first)
            fo["output"] = os.path.join(out, "final." + ("png" if fmt == "apng" else "gif"))
            _, final, err = bridge.ask("export_animation", {"options": fo, "maxBytes": limit})
            if err:
                final_fits.append(False)
                print(line + f"  first {first:>9}  final: {err}", flush=True)
                continue
            final_fits.append(final["bytes"] <= limit)
            ratios.append(final["bytes"] / limit)
            print(line + f"  first {first:>9} ({'fits' if first <= limit else 'OVER'})  final "
                  f"{final['bytes']:>9} ({final['bytes'] / limit:4.2f} of limit"
                  f"{', re-rendered' if final['adjusted'] else ''})", flush=True)

    print(f"\n  cases with a possible limit: {possible}")
    print(f"  first real export already fits: {sum(first_fits)}/{len(first_fits)} "
          f"({100 * sum(first_fits) / len(first_fits):.0f} %)")
    print(f"  fits after the export's verification: {sum(final_fits)}/{len(final_fits)} "
          f"({100 * sum(final_fits) / len(final_fits):.0f} %)")
    print(f"  final size / limit: median {statistics.median(ratios):.3f}, lowest {min(ratios):.3f}")
    print(f"  fit estimate vs first export: median error {statistics.median(est_errors) * 100:.2f} %, "
          f"worst {max(est_errors) * 100:.2f} %")
    print(f"  fit_output_size time: median {statistics.median(fit_times):.2f} s, "
          f"worst {max(fit_times):.2f} s")

    print("\n3. fit_output_size on a 10 s selection of 1080p, GIF 480 px / 15 fps, limit 40 % of the"
          " estimate, 3 runs each, interleaved")
    for name in ("dark", "camera"):
        o = options(clips[name], "gif", 1, 11)
        _, full, _ = bridge.ask("estimate_output_size", {"options": o})
        plain, hinted, one = [], [], []
        for _ in range(3):
            one.append(bridge.ask("estimate_output_size", {"options": o})[0])
            plain.append(bridge.ask("fit_output_size", {"options": o, "maxBytes": int(full * 0.4)})[0])
            hinted.append(bridge.ask("fit_output_size", {"options": o, "maxBytes": int(full * 0.4),
                                                          "estimate": full})[0])
        m1, mp, mh = (statistics.median(x) for x in (one, plain, hinted))
        print(f"  {name:<7} one estimate_output_size {m1:5.2f} s; fit_output_size {mp:5.2f} s "
              f"({mp / m1:.2f} estimates), with the page's estimate {mh:5.2f} s ({mh / m1:.2f} estimates)",
              flush=True)

    bridge.close()
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
