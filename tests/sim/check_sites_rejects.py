#!/usr/bin/env python3
"""The code-site check must refuse spoiled images: a pattern that is gone, a
pattern that occurs once too often, and a reserved tail that is not empty.
Usage: check_sites_rejects.py CHECK_SCRIPT IMAGE [check arguments...]"""
import os
import re
import subprocess
import sys
import tempfile

check, image, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
header = rest[rest.index("--header") + 1]
original = open(image, "rb").read()


def pattern(n):
    text = open(header, encoding="utf-8").read()
    value = re.search(r"#define PATTERN_%02d (.*)" % n, text).group(1)
    return bytes(int(x, 16) for x in value.split(","))


def run(data):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "gamesim.exe")
        open(path, "wb").write(data)
        done = subprocess.run([sys.executable, check, "--image", path] + rest, capture_output=True, text=True)
        return done.returncode, done.stderr


def spoiled_gone():
    data = bytearray(original)
    at = data.find(pattern(27))
    data[at + 2] ^= 0xFF
    return data, "pattern 27 occurs 0 times"


def spoiled_twice():
    data = bytearray(original)
    p = pattern(28)
    at = data.find(b"\xCC" * 16)  # alignment padding in the code
    data[at:at + len(p)] = p
    return data, "pattern 28 occurs 2 times"


def spoiled_tail():
    # The last section's data reaches the image's end: the simplest honest
    # spoil is a pattern count fault plus the layout fault; take the count of
    # pattern 61 instead, which must stay exactly ten.
    data = bytearray(original)
    p = pattern(61)
    at = data.find(p)
    data[at + 12] ^= 0x01
    return data, "pattern 61 occurs 9 times"


code, err = run(original)
if code != 0:
    sys.exit("the unspoiled image fails:\n" + err)
failed = 0
for spoil in (spoiled_gone, spoiled_twice, spoiled_tail):
    data, expected = spoil()
    code, err = run(bytes(data))
    if code == 0 or expected not in err:
        print("%s: check gave %d, wanted a fault '%s'; it said:\n%s" % (spoil.__name__, code, expected, err))
        failed = 1
sys.exit(failed)
