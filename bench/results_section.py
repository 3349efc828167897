#!/usr/bin/env python3
"""Puts one benchmark's Markdown section into bench/RESULTS.md.

Usage: results_section.py RESULTS SECTION [--keep-notes]

SECTION is the file a benchmark printed; its first line is its level-2
heading. The old section of that heading (from the heading to the next
level-2 heading) is replaced, other sections stay as they are; a section
that is not there yet goes to the end. With --keep-notes the old section's
text from its first level-3 heading on (notes on measured causes, written by
hand below the figures) follows the new figures.
"""

import re
import sys


def main():
    args = [a for a in sys.argv[1:] if a != "--keep-notes"]
    keep = len(args) != len(sys.argv) - 1
    path, secpath = args
    sec = open(secpath).read().rstrip() + "\n"
    heading = sec.split("\n", 1)[0]
    if not heading.startswith("## "):
        sys.exit("results_section.py: %s holds no section (it must start with a \"## \" heading)" % secpath)
    try:
        text = open(path).read()
    except FileNotFoundError:
        text = "# Benchmark results\n\n"
    pat = re.compile(r"^" + re.escape(heading) + r"\n.*?(?=^## |\Z)", re.S | re.M)
    m = pat.search(text)
    if m:
        old = m.group(0)
        notes = old[old.index("\n### ") + 1:] if keep and "\n### " in old else ""
        text = text[:m.start()] + sec + ("\n" + notes if notes else "\n") + text[m.end():]
    else:
        text = text.rstrip() + "\n\n" + sec
    open(path, "w").write(text.rstrip() + "\n")


if __name__ == "__main__":
    main()
