#!/usr/bin/env python3
"""Whole-process timings of orvalis-convert beside other tools, one run, alternating.

usage: side_by_side.py BUILD_DIR [GROUP ...]   (inputs from ../shared/perf/make-inputs.sh, default /tmp/perf-in)
       PEERS_HUGE=1 runs the other tools with glibc's malloc on huge pages; ROUNDS=n sets the rounds.

Every task runs each tool once per round, rounds alternate the tools, and the
median of the rounds is reported together with the ratio to the fastest peer.
Tools that are not installed and inputs that do not exist are skipped.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("ROUNDS", "5"))
INPUTS = os.environ.get("PERF_INPUTS", "/tmp/perf-in")
PY = "/usr/bin/python3"
HUGE = {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}


def pillow(code):
    return [PY, "-c", "from PIL import Image\n" + code]


def tasks(ours, out):
    """(group, title, input, {tool: (argv, extra_env)})"""
    def decode(name, fmt, extra=None):
        path = os.path.join(INPUTS, name)
        t = {
            "orvalis": ([ours, "--info", path], {}),
            "pillow": (pillow(f"im = Image.open({path!r}); im.load()"), {}),
            "vips": (["vips", "avg", path], {}),
        }
        if extra:
            t.update(extra)
        return ("decode", f"decode {name}", path, t)

    yield decode("photo.ppm", "ppm", {"pamfile": (["sh", "-c", f"pamtopnm < {os.path.join(INPUTS, 'photo.ppm')} > /dev/null"], {})})
    peers = {"pal2000.gif": {"giftopnm": (["sh", "-c", f"giftopnm {os.path.join(INPUTS, 'pal2000.gif')} > /dev/null"], {})}}
    for name in ("photo.bmp", "photo.tga", "photo-rle.tga", "photo.jpg", "photo.png", "photo.tif", "photo.psd",
                 "pal2000.gif", "tex4096.dds", "rad3000.hdr"):
        yield decode(name, name.rsplit(".", 1)[1], peers.get(name))
    src = os.path.join(INPUTS, "photo.ppm")
    for filt, pil, vk in (("bicubic", "BICUBIC", "cubic"), ("nearest", "NEAREST", "nearest")):
        yield ("resize", f"resize photo.ppm -> 1600x1067 {filt}", src, {
            "orvalis": ([ours, src, os.path.join(out, "o.pam"), "--fit", "1600x1067", "--filter", filt], {}),
            "pillow": (pillow(f"im = Image.open({src!r}); im.resize((1600, 1067), Image.{pil}).save({os.path.join(out, 'p.ppm')!r})"), {}),
            "vips": (["vips", "resize", src, os.path.join(out, "v.ppm"), str(1600 / 6000), "--kernel", vk], {}),
        })
    # Thumbnails straight from a JPEG: each tool may decode it reduced.
    jpg = os.path.join(INPUTS, "photo.jpg")
    yield ("resize", "fit photo.jpg -> 1600x1067 bicubic", jpg, {
        "orvalis": ([ours, jpg, os.path.join(out, "o.ppm"), "--fit", "1600x1067"], {}),
        "pillow": (pillow(f"im = Image.open({jpg!r}); im.thumbnail((1600, 1067), Image.BICUBIC); im.save({os.path.join(out, 'p.ppm')!r})"), {}),
        "vips": (["vips", "thumbnail", jpg, os.path.join(out, "v.ppm"), "1600", "--height", "1067"], {}),
    })
    # Conversions between the two common photo formats; JPEG at quality 90 everywhere (our default).
    for name, ext, pil_args, vips_suffix in (("photo.jpg", "png", "", ""), ("photo.png", "jpg", ", quality=90", "[Q=90]")):
        path = os.path.join(INPUTS, name)
        yield ("convert", f"convert {name} -> {ext}", path, {
            "orvalis": ([ours, path, os.path.join(out, "o." + ext)], {}),
            "pillow": (pillow(f"Image.open({path!r}).save({os.path.join(out, 'p.' + ext)!r}{pil_args})"), {}),
            "vips": (["vips", "copy", path, os.path.join(out, "v." + ext) + vips_suffix], {}),
        })


def run_once(argv, env):
    """(wall seconds, peak resident MB) or None when the tool failed."""
    e = dict(os.environ)
    e.update(env)
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e)
    _, status, usage = os.wait4(p.pid, 0)
    dt = time.perf_counter() - t0
    return (dt, usage.ru_maxrss / 1024) if os.waitstatus_to_exitcode(status) == 0 else None


def output_sizes(out):
    """Sizes of the files the tools wrote, by tool prefix (o. p. v.)."""
    sizes = {}
    for name in os.listdir(out):
        sizes[name] = os.path.getsize(os.path.join(out, name))
    return sizes


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    groups = set(sys.argv[2:])
    ours = os.path.join(build, "orvalis-convert")
    if not os.path.exists(ours):
        print(f"skipped: {ours} not built")
        return 0
    if not os.path.isdir(INPUTS):
        print(f"skipped: no inputs in {INPUTS} (run ../shared/perf/make-inputs.sh)")
        return 0
    out = tempfile.mkdtemp(prefix="orvalis-bench-")
    try:
        print(f"{'task':44s} {'tool':10s} {'median s':>9s} {'vs orvalis':>10s} {'peak RSS':>12s} {'output':>11s}")
        for group, title, path, tools in tasks(ours, out):
            if groups and group not in groups and title.split()[1] not in groups:
                continue
            if not os.path.exists(path):
                continue
            tools = {k: v for k, v in tools.items() if shutil.which(v[0][0]) or os.path.exists(v[0][0])}
            times = {k: [] for k in tools}
            peaks = {k: 0.0 for k in tools}
            for _ in range(ROUNDS):
                for k, (argv, env) in tools.items():
                    if k != "orvalis" and os.environ.get("PEERS_HUGE"):
                        env = dict(env, **HUGE)  # peers with malloc on huge pages, closer to a desktop
                    r = run_once(argv, env)
                    if r is not None:
                        times[k].append(r[0])
                        peaks[k] = max(peaks[k], r[1])
            sizes = output_sizes(out) if group in ("convert", "resize") else {}
            med = {k: statistics.median(v) for k, v in times.items() if v}
            base = med.get("orvalis")
            for k, m in med.items():
                ratio = f"{m / base:9.2f}x" if base else "      -"
                written = [v for n, v in sizes.items() if n.startswith(k[0] + ".")]
                size = f"{written[0] / 1e6:8.2f} MB" if written else ""
                print(f"{title:44s} {k:10s} {m:9.3f} {ratio:>10s} {peaks[k]:7.0f} MB peak {size}")
            for n in sizes:
                os.unlink(os.path.join(out, n))
            if "orvalis" not in med:
                print(f"{title:44s} orvalis    failed")
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
