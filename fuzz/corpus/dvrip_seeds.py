# Writes the seed inputs of the DVRIP targets, built from the wire tables as the
# fake device sends them (the regression inputs sit beside them). Run from the
# repository's top folder:  python3 fuzz/corpus/dvrip_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))
fixture = os.path.join(top, "..", "..", "tests", "fixtures", "h264-cif.h264")

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def message(mid, payload, session=3, version=1):
    return struct.pack("<BBBBiIBBHI", 0xFF, version, 0, 0, session, 0, 0, 0, mid, len(payload)) + payload

LOGIN = (b'{ "AliveInterval" : 20, "ChannelNum" : 4, "DeviceType " : "DVR", "ExtraChannel" : 0, '
         b'"Ret" : %d, "SessionID" : "0x00000003" }\n')
FILES = (b'{ "Name" : "OPFileQuery", "OPFileQuery" : [ { "BeginTime" : "2013-05-20 13:10:08", "DiskNo" : 0, '
         b'"EndTime" : "2013-05-20 13:40:00", "FileLength" : "0x400", '
         b'"FileName" : "/idea0/2013-05-20/003/13.10.08-13.40.00[R][@1][0].h264", "SerialNo" : 0 } ], '
         b'"Ret" : 100, "SessionID" : "0x3" }\n')
NOFILES = b'{ "Name" : "OPFileQuery", "Ret" : 100, "SessionID" : "0x3" }\n'
ALARM = (b'{ "AlarmInfo" : { "Channel" : 2, "Event" : "VideoMotion", "StartTime" : "2013-05-20 13:10:08", '
         b'"Status" : "Start" }, "Name" : "AlarmInfo", "SessionID" : "0x00000003" }\n')
RESULT = b'{ "Name" : "", "Ret" : 107, "SessionID" : "0x3" }\n'
KEEP = b'{ "Name" : "KeepAlive", "Ret" : 100, "SessionID" : "0x00000003" }\n'

# Command connection: a seed byte for the cutting, then messages.
put("dvrip_command", "replies", b"\x05" + message(1007, KEEP) + message(1441, FILES) + message(1504, ALARM) +
    message(1421, RESULT))
put("dvrip_command", "no-files", b"\x21" + message(1441, NOFILES))
huge = bytearray(message(1441, b"x"))
huge[16:20] = b"\xff\xff\xff\xff"
put("dvrip_command", "impossible-length", b"\x03" + bytes(huge) + b"\xff" * 40 + message(1504, ALARM))

put("dvrip_login_reply", "ok", message(1001, LOGIN % 100))
put("dvrip_login_reply", "refused", message(1001, LOGIN % 203, session=0x1234))
put("dvrip_login_reply", "other-id", message(1007, KEEP))

for name, text in [("login", LOGIN % 100), ("files", FILES), ("no-files", NOFILES), ("alarm", ALARM),
                   ("result", RESULT), ("comments", b'{ /* c */ "a" : 1, // d\n "b" : [ 1.5, true, null ] }')]:
    put("dvrip_json_replies", name, text)

# Media: the claim's answer, then units cut from the fixture's first pictures.
def nal_units(data):
    starts, i = [], 0
    while True:
        i = data.find(b"\x00\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i)
        i += 4
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]

with open(fixture, "rb") as f:
    nals = nal_units(f.read())
packed = (13 << 26) | (5 << 22) | (20 << 17) | (23 << 12) | (59 << 6) | 59
units = b""
picture = b""
for nal in nals[:12]:
    picture += nal
    kind = nal[4] & 0x1F
    if kind in (1, 5):
        if kind == 5:
            units += struct.pack("<BBBBIII", 0, 0, 1, 0xFC, 0, packed, len(picture)) + picture
        else:
            units += struct.pack("<BBBBI", 0, 0, 1, 0xFD, len(picture)) + picture
        units += struct.pack("<BBBBHH", 0, 0, 1, 0xFA, 0, 32) + b"\xd5" * 32
        picture = b""
    if len(units) > 6000:
        break
units = struct.pack("<BBBBQI", 0, 0, 1, 0xFE, 0, 3) + b"abc" + units
media = b"".join(message(1412, units[i:i + 700]) for i in range(0, len(units), 700))
put("dvrip_media", "live", b"\x11" + message(1414, b'{ "Name" : "", "Ret" : 100 }\n') + media)
put("dvrip_media", "playback", b"\x40" + message(1425, b"{ }\n") + media[:1500])
broken = bytearray(media[:2000])
broken[1] = 2
put("dvrip_media", "framing-error", b"\x07" + message(1414, b"{}") + media[:800] + bytes(broken))
lost = bytearray(units[:900])
lost[2] = 2
put("dvrip_media", "unit-loss", b"\x09" + message(1414, b"{}") + message(1412, bytes(lost)) + media[:1400])

def lookup(fourth, text):
    return struct.pack(">IIII", 0, 0, len(text), fourth) + text
TEXT = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Message>\n<Body>\n<DeviceIP>127.0.0.1</DeviceIP>\n'
        b'<MediaPort>34567</MediaPort>\n</Body>\n</Message>\n')
put("dvrip_serial_reply", "answer", lookup(1, TEXT))
put("dvrip_serial_reply", "not-found", lookup(0, TEXT))
put("dvrip_serial_reply", "no-port", lookup(1, TEXT.replace(b"<MediaPort>34567</MediaPort>\n", b"")))
