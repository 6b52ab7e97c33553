#!/usr/bin/env python3
"""Checks that manual pages render as their Markdown sources mean them:
each page is rendered with man -l (UTF-8, as a terminal shows it) and must
show every placeholder <...> of its source, every word with an underscore
(topics, keys, file names) and every quoted string with straight quotes.
Markdown takes <word> for HTML and _..._ for emphasis, and a converter's
typographic quotes make JSON that cannot be typed back; each drops or
changes text silently, which only the rendered page shows.

usage: man_pages_check.py SOURCE.md PAGE [SOURCE.md PAGE ...]
"""
import os
import re
import subprocess
import sys

# Markdown's escapes: a backslash before ASCII punctuation.
ESCAPE = re.compile(r"\\([!-/:-@\[-`{-~])")


def rendered(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    out = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, check=True).stdout
    # man's bold and underline by overstriking, if any; the lines joined.
    out = re.sub(r".\x08", "", out)
    return " ".join(out.split())


def expected(source):
    text = "\n".join(line for line in open(source, encoding="utf-8").read().splitlines()
                     if not line.startswith("%"))  # the title block
    text = ESCAPE.sub(r"\1", text)
    wanted = set(re.findall(r"<[^<>\n]+>", text))
    wanted |= set(re.findall(r"[\w./-]*_[\w./-]*", text))
    wanted |= {q for q in re.findall(r'"[^"\n*]*"', text) if q.strip('" ')}
    return {" ".join(w.split()) for w in wanted}


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit(__doc__)
    failed = False
    for source, page in zip(args[::2], args[1::2]):
        shown = rendered(page)
        missing = sorted(w for w in expected(source) if w not in shown)
        for w in missing:
            print(f"{os.path.basename(page)}: the rendered page lacks {w}", file=sys.stderr)
        failed |= bool(missing)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
