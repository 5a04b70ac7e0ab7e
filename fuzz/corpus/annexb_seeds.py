# Writes the seed inputs of the picture assembler's target. Run from the
# repository's top folder:  python3 fuzz/corpus/annexb_seeds.py
# An input: the bound (byte 0), the plan's length less one (byte 1), the plan,
# then the stream (see fuzz/annexb_pictures.cpp).
import os

top = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(top, "..", "..", "tests", "fixtures")

def put(name, bound, plan, stream):
    os.makedirs(os.path.join(top, "annexb_pictures"), exist_ok=True)
    with open(os.path.join(top, "annexb_pictures", name), "wb") as f:
        f.write(bytes([bound, len(plan) - 1]) + bytes(plan) + stream)

def fixture(name, n):
    return open(os.path.join(fixtures, name), "rb").read()[:n]

aud = fixture("h264-cif-aud.h264", 12000)
slices = fixture("h264-cif-short-codes.h264", 12000)
# One unit a chunk: a delimiter, SPS and PPS alone.
put("units-alone", 0xFF, [0xF0], aud)
# Chunks ending inside and just after the next start code.
put("inside-codes", 0xFF, [0xF1, 0xF2, 0xF3, 0xF4, 0xF5], slices)
# Small chunks of several lengths.
put("small-chunks", 0xFF, [0, 6, 63, 200], slices)
# A bound below the key picture, chunks above it.
put("above-bound", 40, [0xFF, 0x10], aud)
# Junk before the first unit, then pictures.
put("junk-first", 0x80, [0x30], b"\x12\x00\x00\x00\x34" + slices[:8000])
