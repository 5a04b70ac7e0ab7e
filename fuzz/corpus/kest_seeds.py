# Writes the seed inputs of the Kest target. Run from the repository's top
# folder:  python3 fuzz/corpus/kest_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))

def put(name, data):
    os.makedirs(os.path.join(top, "kest_stream"), exist_ok=True)
    with open(os.path.join(top, "kest_stream", name), "wb") as f:
        f.write(data)

def packet(kind, time, payload):
    return b"\x00\x00\x01\xc7" + bytes([kind]) + b"\0" * 4 + struct.pack("<IBI", time, 0, len(payload)) + payload

def msg(cmd, body, type_=0):
    return bytes([type_ << 1 | 1, cmd]) + struct.pack("<H", len(body)) + body

h264 = open(os.path.join(top, "..", "..", "tests", "fixtures", "h264-cif.h264"), "rb").read()
media = packet(1, 90000, h264[:3000]) + packet(8, 40, b"\0\0\0\0" + b"\x17" * 252) + packet(2, 93600, h264[3000:3400]) \
    + packet(8, 80, b"\0\0\0\0") + packet(8, 120, b"\1\2") + packet(9, 1, b"xx")
put("media-whole", bytes([0x30]) + media)
put("media-bytes", bytes([0x00]) + media[:600])
damaged = b"junk\x00\x00\x01" + packet(2, 5, b"\1" * 30)[:20] + b"\x00\x00\x01\xc7\x01" + b"\0" * 8 + struct.pack("<I", 0x7FFFFFF0) \
    + b"\0" * 64 + packet(1, 7, b"\2" * 40)
put("media-damaged", bytes([0x33]) + damaged)
alarms = msg(0x24, b"\0" * 12) + msg(0x25, struct.pack("<III", 0, 4, 2)) + msg(0x25, struct.pack("<I", 3)) \
    + msg(0x25, struct.pack("<III", 0, 9, 0x10003)) + msg(0x77, b"\x25\0") + msg(0x25, struct.pack("<III", 0, 1, 0))
put("alarms-whole", bytes([0x31]) + alarms)
put("alarms-bytes", bytes([0x01]) + alarms)
record = b"ch01_20130501100000.264".ljust(256, b"\0") + struct.pack("<IIII", 1, 4096, 1367402400, 1367403000)
put("replies-records", bytes([0x02]) + struct.pack("<IIIH", 0x11, 0x8003, 0x5A000000, 0) + record + b"n" * 272)
# The command connection as a request awaiting the open-playback answer reads it:
# acknowledgements and an alarm before the answer (first byte: the awaited command 0x48 and mode 2).
put("replies-awaited", bytes([0x48 * 3 + 2]) + msg(0x22, b"\1\0\0\0") + msg(0x25, struct.pack("<III", 0, 4, 2))
    + msg(0x48, b"\1\x35\x12") + msg(0x48, b"\1"))
