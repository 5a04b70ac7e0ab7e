# Writes the seed inputs of the HzZl and device-ID lookup targets. Run from the
# repository's top folder:  python3 fuzz/corpus/hzzl_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def msg(code, body=b"", fields=None):
    h = bytearray(struct.pack("<B3xI24x", code, len(body)))
    for at, v in (fields or {}).items():
        h[at] = v
    return bytes(h) + body

def packed(h, m, s):
    return (13 << 26) | (5 << 22) | (1 << 17) | (h << 12) | (m << 6) | s

def frame(kind, payload, ext=0, codec=14, when=packed(10, 0, 0), tick=0):
    e = b""
    if ext == 4:
        e = bytes([0, 0, codec, 0])
    elif ext == 8:
        e = bytes([0] * 6 + [codec, 0])
    return b"ZLAV" + bytes([kind]) + b"\0" * 7 + struct.pack("<IIHBB", 32 + ext + len(payload), when, tick, ext, 0) + e + payload + b"\xee" * 8

h264 = open(os.path.join(top, "..", "..", "tests", "fixtures", "h264-cif.h264"), "rb").read()
frames = frame(0xFD, h264[:2500]) + frame(0xF0, b"\xd5" * 320, 4) + frame(0xFC, h264[2500:3000], tick=40) \
    + frame(0xF0, b"\xd5" * 160, 8, 3) + frame(0xFC, h264[3000:3100], tick=80)
login = msg(0xB0, fields={8: 0, 10: 4, 16: 1, 17: 2})
alarms = msg(0x69, struct.pack("<I", 0x0C), {8: 2, 12: 2}) + msg(0x69, b"\x01", {8: 1, 12: 1}) + msg(0x69, struct.pack("<I", 0), {8: 1, 12: 6})
live = login + msg(0xBC, frames[:1000]) + msg(0x11, b"\0" * 9) + msg(0xBC, frames[1000:]) + alarms
put("hzzl_stream", "live-conn1-whole", bytes([0xFC]) + live)
put("hzzl_stream", "live-conn2-bytes", bytes([0x01]) + live)
put("hzzl_stream", "refused-logins", bytes([0x10]) + b"".join(msg(0xB0, fields={8: r, 9: e}) for r, e in ((1, 0), (1, 4), (1, 9), (3, 0))))
damaged = b"junk" * 9 + frame(0xFD, b"\0\0\0\1\x65" * 8)[:12] + struct.pack("<I", 0) + b"\0" * 8 + frame(0xFC, b"\1" * 30) \
    + frame(0xFD, b"\2" * 30)[:22] + b"\x06" + b"\0" * 40 + frame(0xFC, b"\3" * 30)
put("hzzl_stream", "damaged-frames", bytes([0x4B]) + damaged)
put("hzzl_stream", "huge-message", bytes([0x20]) + struct.pack("<B3xI24x", 0xBC, 0x7FFFFFFF) + msg(0xBC, frame(0xFD, b"\4" * 20)))

def record(start, end, size, p1=0, p2=0, flag=0):
    return struct.pack("<IIII", start, end, size, 0) + bytes([p1, p2, flag]) + b"\0" * 5

page = b"".join(record(packed(10, m, 0), packed(10, m + 1, 0), 2048 + m, m, 2 * m, m & 1) for m in range(16))
put("hzzl_stream", "search-pages", bytes([0xFE]) + msg(0xB0, fields={10: 4}) + msg(0xB6, page) + msg(0xB6, page[:3 * 24 + 7]) + msg(0xB6))
put("hzzl_stream", "search-refused", bytes([0x06]) + msg(0xB0, fields={8: 1, 9: 5}) + msg(0xB6, page))
put("hzzl_stream", "media-bodies", bytes([0x0F]) + frames + b"ZLA" + frames)

reply = struct.pack("<I", 107) + b"10.0.0.7".ljust(220, b"\0") + struct.pack("<I", 34567) + b"\0" * 8
put("device_id_reply", "found", reply + b"\0" * (600 - len(reply)))
put("device_id_reply", "short", reply[:100])
put("device_id_reply", "not-found", struct.pack("<I", 106) + b"\0" * 596)
put("device_id_reply", "unterminated", struct.pack("<I", 107) + b"x" * 220 + struct.pack("<I", 70000))
