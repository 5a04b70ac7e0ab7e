# Writes the seed inputs of the SDVR targets. Run from the repository's top
# folder:  python3 fuzz/corpus/sdvr_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def packet(magic, payload, frame=True, key=False, sec=3700, hund=25, hlen=20):
    field = len(payload) // 4 if magic == b"MSV2" else len(payload)
    layout = hlen | field << 9 | (1 << 28 if frame else 0)
    return magic + struct.pack("<III", layout, (1 if key else 0) | hund << 25, sec) + b"\0" * 4 + b"\xcc" * (hlen - 20) + payload

def header(cmd, length, result=1, session=0x5e551017):
    return b"SDVR" + struct.pack("<IHHHH", session, cmd, length, result, 0)

h264 = open(os.path.join(top, "..", "..", "tests", "fixtures", "h264-cif.h264"), "rb").read()
media = packet(b"HBMS", h264[:3000], key=True) + packet(b"HBMS", b"\1" * 8, frame=False) \
    + packet(b"MSV2", h264[3000:3400], sec=90000, hlen=28) + packet(b"HBMS", h264[3400:3500], sec=3600)
put("sdvr_media", "media-whole", bytes([0x30]) + media)
put("sdvr_media", "media-bytes", bytes([0x00]) + media[:700])
bad = bytearray(packet(b"HBMS", b"\2" * 16)); bad[4] = 12
zero = b"HBMS" + b"\0" * 28
huge = b"MSV2" + struct.pack("<I", 20 | 0x7ffff << 9 | 1 << 28) + b"\0" * 24
put("sdvr_media", "media-damaged", bytes([0x21]) + b"\x11" * 32 + bytes(bad) + zero + huge + packet(b"HBMS", b"\3" * 40))

def status(on):
    s = bytearray(528)
    for i in on:
        s[i] = 1
    return bytes(s)

alarms = b"\x01SD" + header(255, 0) + header(255, 528) + status([0, 130, 515]) \
    + header(255, 540) + status([0, 257, 387]) + b"\xaa" * 12 + header(255, 528, result=0) + status([2]) \
    + header(7, 0) + header(255, 528) + status([])
put("sdvr_control", "alarms-whole", bytes([0x04 | 0x1f]) + alarms)
put("sdvr_control", "alarms-bytes", bytes([0x04]) + alarms)
put("sdvr_control", "alarms-many-channels", bytes([0x80]) + header(255, 528) + b"\1" * 528)

page = struct.pack("<I", 250)
for i in range(3):
    page += struct.pack("<IIIbB", 0x354EA000, 0x354EA780, 1000 + i, -1, 8) + b"\0\0"
replies = header(69, len(page)) + page + header(255, 528) + status([1]) + header(44, 30) + bytes(range(30)) \
    + header(42, 1275) + b"\0" * 1275 + header(76, 0) + header(69, 9) + page[:9]
put("sdvr_replies", "replies", bytes([200]) + replies)
put("sdvr_replies", "replies-small-buffer", bytes([2]) + replies)
