# Writes the seed inputs of the RM targets. Run from the repository's top
# folder:  python3 fuzz/corpus/rm_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def chunk(channel, key, payload, time, ext=b""):
    head = bytes([0x30 + channel]) + (b"1" if key else b"0") + b"dcH264"
    return head + struct.pack("<IHHQ", len(payload), len(ext), 0, time) + ext + payload

h264 = open(os.path.join(top, "..", "..", "tests", "fixtures", "h264-cif.h264"), "rb").read()
ext = bytes([13, 5, 7, 10, 20, 30, 0, 0])
media = chunk(0, True, h264[:2500], 12345670000, ext) + chunk(1, True, b"\x77" * 40, 5) + b"03wb\0\0\xa0\0" + b"\xd5" * 160 \
    + chunk(0, False, h264[2500:2900], 12346070000) + chunk(0, False, b"", 1)
put("rm_stream", "main-whole", bytes([0xf8]) + media)
put("rm_stream", "sub-bytes", bytes([0x04]) + media[:900])
damaged = b"junk00dcH26" + chunk(0, True, b"\1" * 30, 0)[:20] + b"01dcH264" + struct.pack("<IHHQ", 0x7FFFFFF0, 0, 0, 0) \
    + chunk(0, False, b"\2" * 40, 7, b"\1\2\3")
put("rm_stream", "damaged", bytes([0x21]) + damaged)
put("rm_stream", "channel-1", bytes([0x19]) + chunk(1, True, b"\3" * 64, 9, ext) + chunk(0, True, b"\4" * 64, 9))

def record(code, m1, m2):
    return struct.pack("<I", code) + b"\xee" * 16 + bytes([13, 5, 7, 0, 10, 20, 30]) + b"\xee" * 5 + struct.pack("<III", m1, m2, 0)

def alarm(records):
    payload = b"".join(records)
    return b"ALARMSTAT\0" + b"A" * 26 + struct.pack("<I", len(payload)) + payload

heartbeat = b"HEARTBEAT\0" + bytes(range(62))
status = b"DEVSTATUS\0" + b"D" * 14
messages = b"x" * 30 + status + heartbeat + alarm([record(36, 5, 5), record(4, 8, 0xff), record(9, 1, 1)]) + status + heartbeat
put("rm_messages", "whole", bytes([0xff]) + messages)
put("rm_messages", "bytes", bytes([0x00]) + messages)
huge = b"ALARMSTAT\0" + b"A" * 26 + struct.pack("<I", 0x7fffffff) + b"\0" * 40 + alarm([record(7, 2, 2)])
put("rm_messages", "huge-payload", bytes([0x03]) + huge)

rec = struct.pack("<III", 1000, 0x10005, 6) + b"rec-a.264".ljust(128, b"\0") + bytes([8, 1, 2, 8, 30, 0, 0, 0])
put("rm_replies", "search", bytes([0]) + struct.pack("<II", 8 + 2 * 148, 0) + rec + rec)
put("rm_replies", "search-bad-total", bytes([0]) + struct.pack("<II", 3, 0) + rec)
block = bytes((i * 13 + 5) & 0xff for i in range(14000))
put("rm_replies", "config", bytes([1]) + struct.pack("<II", 1, 0) + b"RMCFG-1.0".ljust(20, b"\0") + struct.pack("<I", len(block)) + block)
query = struct.pack(">IIIII", 1, 10, 0x19000000, 0, 32)
put("rm_replies", "model", bytes([2]) + query + struct.pack("<I", 1) + struct.pack(">I", 0x10854))
put("rm_replies", "write-block", bytes([3]) + block)
put("rm_replies", "replies", bytes([4]) + struct.pack("<II", 16, 0))
