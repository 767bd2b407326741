#!/usr/bin/env python3
"""Makes what bench/many_literals.sh searches, from the source files of this
checkout (so the text is the kind a model searches):

  DIR/text/big.txt  128 MiB of source lines
  DIR/alt400.txt    an alternation of 400 identifiers drawn from the text
  DIR/alt1000.txt   an alternation of 1000 of them

The identifiers are drawn with a fixed seed from the distinct words of four
or more characters, most of them rare ones (as a list of symbols to look
for would be) and a few common ones: about one line in twenty matches the
400, one in seven the 1000. The
share of lines each alternation matches is printed.

usage: make_many_literals.py SOURCE_ROOT DIR
"""
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_grep_trees import source_text, write_repeated  # noqa: E402

SIZE = 128 << 20
COUNTS = (400, 1000)


def draw(words, counts, n, rng):
    """n distinct words: one in fifty from the common ones (ranks 200 to
    1000; the keywords and the like above them), the rest from those seen
    at most five times."""
    ranked = sorted(words, key=lambda w: (-counts[w], w))
    common = ranked[200:1000]
    rare = [w for w in ranked if counts[w] <= 5]
    picked = rng.sample(common, n // 50) + rng.sample(rare, n - n // 50)
    rng.shuffle(picked)
    return picked


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, out = sys.argv[1], sys.argv[2]
    text = source_text(root)
    counts = {}
    for w in re.findall(rb"[A-Za-z_][A-Za-z0-9_]{3,}", text):
        counts[w] = counts.get(w, 0) + 1
    words = sorted(counts)
    os.makedirs(os.path.join(out, "text"), exist_ok=True)
    write_repeated(os.path.join(out, "text", "big.txt"), text, SIZE)
    lines = text.splitlines()
    for n in COUNTS:
        picked = draw(words, counts, n, random.Random(n))
        pattern = b"|".join(picked)
        with open(os.path.join(out, "alt%d.txt" % n), "wb") as f:
            f.write(pattern)
        found = re.compile(pattern)
        matching = sum(1 for line in lines if found.search(line))
        print("alt%d: %.1f %% of lines match" % (n, 100.0 * matching / len(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
