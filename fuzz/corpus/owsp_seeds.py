# Writes the seed inputs of the OWSP targets. Run from the repository's top folder:
#   python3 fuzz/corpus/owsp_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def item(t, v):
    return struct.pack("<HH", t, len(v)) + v

def packet(items, word=0):
    body = b"".join(items)
    return struct.pack(">I", 4 + len(body)) + struct.pack("<I", word) + body

h264 = open(os.path.join(top, "..", "..", "tests", "fixtures", "h264-cif.h264"), "rb").read()
info = lambda ts, t=99: item(t, struct.pack("<IIII", 0, 0, ts, 0))
alarm = lambda state: item(60, struct.pack("<IBBBBHHBBBB", 0, 2, 7, 0, state, 2013, 5, 1, 10, 20, 30) + b"\0" * 8)
devinfo = lambda ch: item(70, b"\0" * 68 + bytes([ch]) + b"\0" * 3)
result = lambda code: item(42, struct.pack("<HH", code, 0))

session = packet([result(1), devinfo(8)]) + packet([info(1000), item(100, h264[:3000]), item(102, h264[3000:4000])]) \
    + packet([alarm(1), alarm(0)]) + packet([info(1040, 115), item(116, h264[4000:6000]), item(118, b"")])
put("owsp_stream", "session-whole", bytes([200]) + session)
put("owsp_stream", "session-bytes", bytes([0]) + session)
put("owsp_stream", "login-codes", bytes([3]) + b"".join(packet([result(c)]) for c in (2, 5, 9, 20, 7)))
put("owsp_stream", "bad-length", bytes([1]) + struct.pack(">I", 2) + b"\0" * 8 + packet([info(1), item(100, b"\0\0\0\1\x65")]))
put("owsp_stream", "huge-length", bytes([7]) + struct.pack(">I", 0x7FFFFFFF) + b"\0" * 40)
put("owsp_stream", "item-overrun", bytes([5]) + packet([struct.pack("<HH", 100, 900) + b"\1" * 30]) + packet([devinfo(3)]))
put("owsp_stream", "short-items", bytes([9]) + packet([item(42, b"\1"), item(60, b"\1" * 10), item(70, b"\2" * 40), item(99, b"\3")]))

cl = b"Content-Length: 0\r\n\r\n"
put("owsp_ddns", "http-ok", b"\0HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3\r\n" + cl)
put("owsp_ddns", "http-header-first", b"\0HTTP/1.1 200 OK\r\n" + cl + b"http://1.2.3.4\r\n")
put("owsp_ddns", "http-empty", b"\0Location: http://\r\n" + cl)
put("owsp_ddns", "http-long", b"\0Location: http://" + b"h" * 300 + b"\r\n" + cl)
put("owsp_ddns", "query", b"\1\x0c" + struct.pack("<III", 0xA1B2C3D4, 0x01020304, 0x10) + b"cam7.two-ddns.test")
put("owsp_ddns", "query-short-greeting", b"\1\x03abcdef.example")
put("owsp_ddns", "query-long-address", b"\1\x00" + b"x" * 80)
put("owsp_ddns", "rule", b"\2mul:3,add:0x10,xor:0xFFFF")
put("owsp_ddns", "rule-bad", b"\2xor:0x100000000,")
put("owsp_ddns", "request", b"\3cam1.one-ddns.test")
put("owsp_ddns", "request-crlf", b"\3a\r\nX: y")
