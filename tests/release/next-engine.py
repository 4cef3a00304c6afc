#!/usr/bin/env python3
"""Writes the engine of the next release: a copy of an engine with about 1 %
of its bytes changed, in 400 runs spread evenly over the file, the way a
rebuild of a large program changes it. The same input always gives the same
output (a fixed seed), so that a build is repeatable.

    next-engine.py IN OUT [PERCENT] [RUNS]
"""
import os
import random
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    percent = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 400
    data = bytearray(open(src, "rb").read())
    rng = random.Random(132)
    run_len = max(1, int(len(data) * percent / 100 / runs))
    stride = len(data) // runs
    for i in range(runs):
        at = i * stride + rng.randrange(max(1, stride - run_len))
        data[at:at + run_len] = bytes((b ^ 0x5A) or 1 for b in data[at:at + run_len])
    with open(dst + ".tmp", "wb") as f:
        f.write(data)
    os.replace(dst + ".tmp", dst)


if __name__ == "__main__":
    main()
