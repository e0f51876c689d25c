#!/usr/bin/env python3
"""Writes the ISO 639-3 code table (with each code's ISO 639-1 code, if any) from the
iso-codes JSON file as C++ array initialisers, sorted for binary search."""
import json
import sys


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        entries = json.load(f)["639-3"]
    by_alpha3 = sorted((e["alpha_3"], e.get("alpha_2", "")) for e in entries)
    by_alpha2 = sorted((a2, a3) for a3, a2 in by_alpha3 if a2)
    for a3, a2 in by_alpha3:
        if len(a3) != 3 or not a3.isascii() or not a3.islower() or (a2 and len(a2) != 2):
            sys.exit(f"unexpected code in {source}: {a3!r} {a2!r}")
    lines = ["// Generated from " + source + "; do not edit.",
             "inline constexpr Iso639Entry kIso639ByAlpha3[] = {"]
    lines += [f'    {{"{a3}", "{a2}"}},' for a3, a2 in by_alpha3]
    lines += ["};", "inline constexpr Iso639Pair kIso639ByAlpha2[] = {"]
    lines += [f'    {{"{a2}", "{a3}"}},' for a2, a3 in by_alpha2]
    lines += ["};", ""]
    text = "\n".join(lines)
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
