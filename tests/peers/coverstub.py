#!/usr/bin/python3
"""Cover-page program stand-in for the fax-client tests.

Records its argument vector, one argument a line (backslash, newline and
other control bytes escaped as \\xHH), in the file named by the environment
variable TARVEX_COVER_LOG, and with TARVEX_COVER_FDS set the targets of its
open descriptors in the file it names; then it writes a one-page PostScript
cover sheet to standard output. With TARVEX_COVER_FAIL set it writes that text to standard
output and ends with status 3 instead.
"""

import os
import sys


def esc(arg):
    out = []
    for ch in arg:
        if ch == "\\" or ord(ch) < 32:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def main():
    log = os.environ.get("TARVEX_COVER_LOG")
    if log:
        with open(log, "w", encoding="utf-8", errors="surrogateescape") as f:
            for a in sys.argv:
                f.write(esc(a) + "\n")
    fds = os.environ.get("TARVEX_COVER_FDS")
    if fds:
        targets = []
        for fd in sorted(os.listdir("/proc/self/fd"), key=int):
            try:
                targets.append(os.readlink("/proc/self/fd/" + fd))
            except OSError:
                pass
        with open(fds, "w") as f:
            f.write("\n".join(targets) + "\n")
    fail = os.environ.get("TARVEX_COVER_FAIL")
    if fail:
        sys.stdout.write(fail + "\n")
        sys.stdout.flush()
        sys.exit(3)
    to = ""
    if "-t" in sys.argv[1:]:
        to = sys.argv[sys.argv.index("-t") + 1]
    to = to.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    sys.stdout.write("%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                     "/Helvetica findfont 24 scalefont setfont\n"
                     "72 700 moveto (Fax to: " + to + ") show\nshowpage\n%%EOF\n")


if __name__ == "__main__":
    main()
