#!/usr/bin/env python3
"""The 40 MB engines of the releases that the tests patch.

    next-engine.py --big PROGRAM OUT
        OUT: PROGRAM (the engine stand-in) with random bytes appended up to
        40 MiB. A program runs with data appended to its file, so the big
        engine still starts and answers like the stand-in.
    next-engine.py IN OUT [PERCENT] [RUNS]
        OUT: the engine of the next release, IN with about PERCENT (1) % of
        its bytes changed in RUNS (400) runs spread evenly over it, the way a
        rebuild of a large program changes it. The first MiB, where the
        program itself lies, is left as it is. The same input always gives
        the same output (a fixed seed).
"""
import os
import random
import sys

BIG_SIZE = 40 * 1024 * 1024
PROGRAM_PART = 1024 * 1024


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def big(program, dst):
    data = open(program, "rb").read()
    if len(data) >= PROGRAM_PART:
        sys.exit("%s is larger than the program part (%d bytes)" % (program, PROGRAM_PART))
    write(dst, data + os.urandom(BIG_SIZE - len(data)))


def next_release(src, dst, percent, runs):
    data = bytearray(open(src, "rb").read())
    rng = random.Random(132)
    changed = len(data) - PROGRAM_PART
    if changed <= 0:
        sys.exit("%s is not larger than its program part" % src)
    run_len = max(1, int(len(data) * percent / 100 / runs))
    stride = changed // runs
    for i in range(runs):
        at = PROGRAM_PART + i * stride + rng.randrange(max(1, stride - run_len))
        data[at:at + run_len] = bytes((b ^ 0x5A) or 1 for b in data[at:at + run_len])
    write(dst, data)


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--big":
        big(args[1], args[2])
    elif 2 <= len(args) <= 4 and not args[0].startswith("-"):
        next_release(args[0], args[1], float(args[2]) if len(args) > 2 else 1.0,
                     int(args[3]) if len(args) > 3 else 400)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
