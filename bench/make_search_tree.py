#!/usr/bin/env python3
"""Generates the tree that search_bench reads: 100,000 files (about 500 MB)
in 1,000 folders, mixed sizes, 5% binary. Deterministic for a given seed.

usage: make_search_tree.py DIR [--files N]
"""
import os
import random
import sys

WORDS = ("alpha beta gamma delta epsilon zeta theta iota kappa lambda mu nu xi omicron pi rho "
         "sigma tau upsilon phi chi psi omega struct class return value error result buffer "
         "stream parse token index count handle config option session thread signal".split())


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    files = 100_000
    if "--files" in sys.argv:
        files = int(sys.argv[sys.argv.index("--files") + 1])
    rng = random.Random(20261214)

    lines = []
    for i in range(50_000):
        n = rng.randint(3, 14)
        words = [rng.choice(WORDS) for _ in range(n)]
        if i % 97 == 0:
            words.insert(rng.randint(0, n), "fn %s_handler(ctx)" % rng.choice(WORDS))
        lines.append(("    " * rng.randint(0, 3)) + " ".join(words) + "\n")
    pool = "".join(lines).encode()

    def text_of(size):
        start = rng.randrange(0, len(pool) - size - 1)
        start = pool.index(b"\n", start) + 1
        return pool[start:start + size]

    for i in range(files):
        d = os.path.join(root, "d%02d" % (i % 10), "e%02d" % (i // 10 % 10), "f%02d" % (i // 100 % 10))
        if i < 1000:
            os.makedirs(d, exist_ok=True)
        roll = rng.random()
        if roll < 0.80:
            size = rng.randint(500, 4000)
        elif roll < 0.98:
            size = rng.randint(8000, 16000)
        else:
            size = 50_000
        name = "file%06d" % i
        if i % 20 == 7:
            data = bytes(rng.getrandbits(8) for _ in range(min(size, 4096))) + b"\0" * 16
            name += ".bin"
        else:
            data = text_of(size)
            if i % 1000 == 3:
                data += b"the velkneedle is here\n"
            name += (".txt", ".rs", ".md", ".py")[i % 4]
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
