# Writes the seed inputs of the property-list and record-list targets (the
# regression inputs among them). Run from the repository's top folder:
#   python3 fuzz/corpus/make-seeds.py
import os, plistlib, shutil, struct

top = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(top, "..", "..", "tests", "app", "fixtures")

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def nest_binary(levels, refs_per_level):
    body = bytearray(b"bplist00")
    offsets = []
    for i in range(levels):
        offsets.append(len(body))
        if i + 1 == levels:
            body.append(0xa0)
            break
        body.append(0xa0 | refs_per_level)
        body += struct.pack(">I", i + 1) * refs_per_level
    table = len(body)
    for o in offsets:
        body += struct.pack(">I", o)
    body += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", levels, 0, table)
    return bytes(body)

def nest_xml(levels):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' + b"<array>" * levels +
            b"</array>" * levels + b"</plist>\n")

# Regression inputs: nesting past the bound, a reference blow-up, a cycle, zeros.
regressions = {
    "nested-600.bplist": nest_binary(600, 1),
    "nested-600.xml": nest_xml(600),
    "shared-refs-60.bplist": nest_binary(60, 2),
    "self-cycle.bplist": nest_binary(2, 1)[:12] + b"\x00" + nest_binary(2, 1)[13:],
    "zero-in-string.xml": b'<plist version="1.0"><string>\x00</string></plist>',
    "zero-in-utf16-key.bplist": plistlib.dumps({"k\x00\u00e9": 1}, fmt=plistlib.FMT_BINARY),
    "zero-in-utf16-string.bplist": plistlib.dumps(["\u00e9\x00"], fmt=plistlib.FMT_BINARY),
}
for name, data in regressions.items():
    put("plist_file", name, data)
put("plist_file", "sample.bplist", plistlib.dumps(
    {"s": "Tor <Nord> & S\u00fcd", "i": -42, "r": 2.5, "t": True, "d": b"\x00\x01", "a": [1, {"k": []}]},
    fmt=plistlib.FMT_BINARY))
put("plist_file", "sample.xml", plistlib.dumps({"s": "x", "i": 1 << 40, "a": [0.5, False]}))

for name in os.listdir(fixtures):
    if name.endswith(".data"):
        with open(os.path.join(fixtures, name), "rb") as f:
            data = f.read()
        if name.startswith("user"):
            put("user_file", name, data)
        else:
            put("device_file", name, data)
            put("plist_file", name, data)

put("user_file", "fresh.xml", plistlib.dumps({"kLoginUserCheck": 0}))
put("user_file", "one-user.xml", plistlib.dumps(
    {"kLoginUserCheck": 1, "kLoginUserItem": [{"kLoginUserName": "admin", "kLoginPassword": "pw"}]}))
put("user_file", "one-user.bplist", plistlib.dumps(
    {"kLoginUserCheck": True, "kLoginUserItem": [{"kLoginUserName": "admin", "kLoginPasswordHash": "x"}]},
    fmt=plistlib.FMT_BINARY))
put("user_file", "zero-in-string.xml", b'<string>\x00</string>')

# Record-list scripts: bound, pool, list kind, then steps.
put("record_lists", "alarm-flood", bytes([3, 2, 1]) + bytes([0, 63]) * 8 + bytes([2, 3, 4, 2]))
put("record_lists", "file-flood", bytes([9, 4, 0]) + bytes([1, 40] + [5] * 40 + [65] * 200) + bytes([2, 2, 3, 4]))
