#!/usr/bin/env python3
"""check_version_resource.py DLL VERSION: the DLL's VERSIONINFO resource names VERSION
(major.minor.patch) as its file and product version, in the fixed part and in the strings,
describes the file, and names the copyright line and the licence of LICENSE and the copyright
holder as the company."""
import os
import re
import sys

import pefile

LICENSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "LICENSE")


def legal_strings():
    """LegalCopyright and CompanyName as LICENSE gives them."""
    with open(LICENSE, encoding="utf-8") as text:
        lines = text.read().splitlines()
    licence = re.sub(r" License$", "", lines[0])
    copyright = next(line for line in lines if line.startswith("Copyright "))
    holder = re.sub(r"^Copyright \(c\) [0-9, -]+ ", "", copyright)
    return {"LegalCopyright": f"{copyright}. {licence} License.", "CompanyName": holder}


def main(path, version):
    numbers = [int(part) for part in version.split(".")] + [0]
    pe = pefile.PE(path)
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return f"{path} has no version resource"
    fixed = pe.VS_FIXEDFILEINFO[0]
    ms = numbers[0] << 16 | numbers[1]
    ls = numbers[2] << 16 | numbers[3]
    if (fixed.FileVersionMS, fixed.FileVersionLS) != (ms, ls):
        return f"{path}: fixed file version is not {version}"
    if (fixed.ProductVersionMS, fixed.ProductVersionLS) != (ms, ls):
        return f"{path}: fixed product version is not {version}"
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key in ("FileVersion", "ProductVersion"):
        if strings.get(key) != version:
            return f"{path}: {key} is {strings.get(key)!r}, not {version!r}"
    if strings.get("OriginalFilename") != os.path.basename(path):
        return f"{path}: OriginalFilename is {strings.get('OriginalFilename')!r}"
    if not strings.get("FileDescription"):
        return f"{path}: no FileDescription"
    for key, wanted in legal_strings().items():
        if strings.get(key) != wanted:
            return f"{path}: {key} is {strings.get(key)!r}, not {wanted!r}"
    print(f"{os.path.basename(path)}: version resource {version}, {strings['FileDescription']!r}, "
          f"{strings['LegalCopyright']!r}")
    return None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
