#!/usr/bin/env python3
"""Every MIME type the desktop entry claims is one shared-mime-info knows
(by its own name, not an alias) or one share/orvalis.xml defines.
   scripts/check_desktop_mime.py [FREEDESKTOP_XML]"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

NS = "{http://www.freedesktop.org/standards/shared-mime-info}"
root = Path(__file__).resolve().parent.parent
system = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/mime/packages/freedesktop.org.xml")
if not system.exists():
    print(f"skipped: {system} missing")
    sys.exit(0)
known = {t.get("type") for t in ET.parse(system).getroot().iter(NS + "mime-type")}
known |= {t.get("type") for t in ET.parse(root / "share/orvalis.xml").getroot().iter(NS + "mime-type")}
claimed = []
for line in (root / "share/orvalis.desktop").read_text().splitlines():
    if line.startswith("MimeType="):
        claimed = [t for t in line[len("MimeType="):].split(";") if t]
unknown = [t for t in claimed if t not in known]
if not claimed or unknown:
    print("claimed but unknown:", ", ".join(unknown) or "(no MimeType line)")
    sys.exit(1)
print(f"{len(claimed)} MIME types, all known")
