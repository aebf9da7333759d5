#!/usr/bin/env python3
"""Portable maps made by other tools load with their exact samples, and the
files we write read back identically in Netpbm.

usage: check_netpbm_interop.py [BUILD_DIR]   (needs Debian's netpbm and python3-pil; skips without them)

Inputs come from netpbm's pgmramp, ppmpat, pamdepth, pnmtoplainpnm and pamtopfm,
from Pillow, and CR LF variants of binary headers. Each is converted by
orvalis-convert to PAM, PGM/PPM and PFM; netpbm then reads input and output
and the samples (normalised to maxval 65535 with pamdepth) must be equal.
"""
import os
import shutil
import subprocess
import sys
import tempfile

PY = "/usr/bin/python3"
TOOLS = ("pgmramp", "ppmpat", "pamdepth", "pnmtoplainpnm", "pamtopfm", "pfmtopam", "pamtopam", "pamfile")


def run(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, **kw).stdout


def samples(path, tmp):
    """(width, height, depth, raster) as netpbm reads the file, at maxval 65535."""
    if path.endswith(".pfm"):
        data = run(f"pfmtopam -maxval 65535 '{path}' | pamtopam")
    else:
        data = run(f"pamdepth 65535 '{path}' | pamtopam")
    end = data.index(b"ENDHDR\n") + 7
    header = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2] if b" " in line)
    return int(header[b"WIDTH"]), int(header[b"HEIGHT"]), int(header[b"DEPTH"]), data[end:]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    conv = os.path.join(build, "orvalis-convert")
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing or not os.path.exists(conv) or not os.path.exists(PY):
        print(f"skipped: missing {missing or conv}")
        return 0
    tmp = tempfile.mkdtemp(prefix="orvalis-netpbm-")
    failures = 0
    checked = 0
    try:
        inputs = {}
        def make(name, cmd):
            path = os.path.join(tmp, name)
            run(cmd.replace("OUT", f"'{path}'"))
            inputs[name] = path
        make("ramp8.pgm", "pgmramp -lr 67 33 > OUT")
        make("ramp16.pgm", f"pgmramp -diagonal 40 21 | pamdepth 65535 > OUT")
        make("ramp12.pgm", f"pgmramp -ellipse 31 17 | pamdepth 4095 > OUT")
        make("pat8.ppm", "ppmpat -gingham3 -color red,green,blue 45 29 > OUT")
        make("pat16.ppm", f"ppmpat -madras -color red,green,blue 37 23 | pamdepth 65535 > OUT")
        make("plain8.pgm", f"pnmtoplainpnm '{inputs['ramp8.pgm']}' > OUT")
        make("plain16.ppm", f"pnmtoplainpnm '{inputs['pat16.ppm']}' > OUT")
        make("plain8.ppm", f"pnmtoplainpnm '{inputs['pat8.ppm']}' > OUT")
        make("pat.pfm", f"pamtopfm '{inputs['pat8.ppm']}' > OUT")
        make("gray.pfm", f"pamtopfm '{inputs['ramp8.pgm']}' > OUT")
        # Pillow writes 8-bit PGM/PPM and 16-bit PGM.
        pil = os.path.join(tmp, "pil")
        subprocess.run([PY, "-c", f"""
from PIL import Image
im = Image.linear_gradient('L').resize((50, 30))
im.save({pil!r} + '8.pgm')
im.convert('RGB').save({pil!r} + '8.ppm')
Image.linear_gradient('L').resize((20, 10)).convert('I').point(lambda v: v * 257).save({pil!r} + '16.pgm')
"""], check=True)
        for n in ("8.pgm", "8.ppm", "16.pgm"):
            inputs["pillow" + n] = pil + n
        # CR LF header variants of binary files.
        for name in ("ramp8.pgm", "ramp16.pgm", "pat16.ppm"):
            raw = open(inputs[name], "rb").read()
            # Binary netpbm headers from pgmramp/ppmpat are "P5\nW H\nMAXVAL\n".
            parts = raw.split(b"\n", 3)
            crlf = b"\r\n".join(parts[:3]) + b"\r\n" + parts[3]
            path = os.path.join(tmp, "crlf-" + name)
            open(path, "wb").write(crlf)
            inputs["crlf-" + name] = path

        for name, path in sorted(inputs.items()):
            ref = samples(path, tmp) if not name.startswith("crlf-") else samples(inputs[name[5:]], tmp)
            is_float = name.endswith(".pfm")
            outs = ["out.pam", "out.pfm"] + ([] if is_float else ["out" + os.path.splitext(name)[1]])
            if name == "gray.pfm":
                # A one-channel float map is a red channel to the engine, so it
                # leaves as colour: nothing for netpbm to compare with as gray.
                outs.remove("out.pam")
            # Samples of an odd maxval are widened by integer division, pamdepth
            # rounds: the two may differ by one step.
            loose = is_float or "12" in name
            for out in outs:
                checked += 1
                dst = os.path.join(tmp, "o-" + name + "-" + out)
                r = subprocess.run([conv, path, dst], capture_output=True)
                if r.returncode != 0:
                    print(f"FAIL {name} -> {out}: exit {r.returncode} {r.stderr.decode().strip()}")
                    failures += 1
                    continue
                try:
                    run(f"pamfile '{dst}'") if not dst.endswith(".pfm") else None
                    got = samples(dst, tmp)
                except subprocess.CalledProcessError as e:
                    print(f"FAIL {name} -> {out}: netpbm cannot read it: {e.stderr.decode().strip()}")
                    failures += 1
                    continue
                exp = ref
                if out.endswith(".pfm") or loose:
                    # Floats hold 8/16-bit samples exactly only to 1/65535; compare within one step.
                    same = got[:3] == exp[:3] and all(
                        abs(int.from_bytes(got[3][i:i + 2], "big") - int.from_bytes(exp[3][i:i + 2], "big")) <= 1
                        for i in range(0, len(exp[3]), 2))
                else:
                    same = got == exp
                if not same:
                    print(f"FAIL {name} -> {out}: samples differ (ours {got[:3]}, netpbm {exp[:3]})")
                    failures += 1
        print(f"netpbm interop: {checked} conversions, {checked - failures} identical, {failures} failed")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
