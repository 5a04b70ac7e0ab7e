# Writes the seed inputs of the P2P targets. Run from the repository's top folder:
#   python3 fuzz/corpus/p2p_seeds.py
import os, struct

top = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def head(i):
    return struct.pack("<HH", 0x2012, i)

def text(s, n):
    b = s.encode()[: n - 1]
    return b + b"\0" * (n - len(b))

def piece(set_id, count, index, total, data, dtype=0, ext=0):
    return head(2005) + struct.pack("<HBBHH", set_id, count, index, dtype, ext) + b"\0" * 4 + struct.pack("<I", total) + data

def pieces(total, set_id=1, dtype=0):
    msg = bytes((i * 7) & 0xFF for i in range(total))
    count = (total + 1299) // 1300
    return [piece(set_id, count, i, total, msg[i * 1300:(i + 1) * 1300], dtype) for i in range(count)]

connect = (head(1004) + struct.pack("<I", 3) + text("DEV", 100) + text("ME", 100) + text("127.0.0.5", 16)
           + struct.pack("<HH", 4000, 4001) + text("127.0.0.5,10.0.0.1", 100) + struct.pack("<I", 1)
           + text("127.0.0.2", 16) + struct.pack("<H", 9000) + b"\0\0")
server = [head(1003) + struct.pack("<i", 20), connect, head(1005) + struct.pack("<Ii", 1, 1),
          head(1007) + text("AUTO1", 100), head(1009), head(1999)]
peer = [head(2000) + struct.pack("<I", 7) + text("DEV", 100), head(2001) + struct.pack("<I", 7) + text("DEV", 100),
        head(2002), head(2003) + struct.pack("<HH", 0, 3) + b"\0" * 4 + b"abc",
        head(2003) + struct.pack("<HH", 5, 0) + b"\0" * 4,
        head(2003) + struct.pack("<HH", 0, 900) + b"\0" * 4 + b"short",
        head(2006) + struct.pack("<HH", 1, 60000) + b"\0" * 16,
        head(2007) + text("admin", 32) + text("pw", 36), head(2008) + struct.pack("<i", 1),
        head(3002), head(1001) + text("127.0.0.1", 16) + struct.pack("<H", 5555)]
frag = pieces(2601) + [piece(1, 3, 3, 2601, b"")] + pieces(20800, 2, 4)
bad = [piece(3, 17, 16, 22100, b"x" * 1300), piece(4, 2, 0, 2600, b"x" * 1301), piece(5, 16, 20, 20800, b"y"),
       head(1011) + text("DEV", 100) + struct.pack("<i", 1) + text("t", 36) + struct.pack("<i", 5000) + b"abc"]

def wire(dgrams):
    return b"".join(struct.pack("<H", len(d)) + d for d in dgrams)

put("p2p_wire", "server", wire(server))
put("p2p_wire", "peer", wire(peer))
put("p2p_wire", "fragments", wire(frag))
put("p2p_wire", "malformed", wire(bad + [d[:-1] for d in server + peer]))

def client(dgrams):
    # selector: socket (0 main, 1 established record, 2 handshaking record) | source << 2 (0 server, 1 peer, 2 stranger)
    return b"".join(struct.pack("<BH", sel, len(d)) + d for sel, d in dgrams)

put("p2p_client", "server", client([(0, d) for d in server] + [(1, server[0])]))
put("p2p_client", "peer", client([(1 | 1 << 2, d) for d in peer] + [(2 | 2 << 2, peer[0])]))
put("p2p_client", "fragments", client([(1 | 1 << 2, d) for d in frag]))
put("p2p_client", "strangers", client([(1 | 2 << 2, d) for d in peer] + [(0 | 2 << 2, d) for d in server]))
put("p2p_client", "malformed", client([(1 | 1 << 2, d) for d in bad] + [(1 | 1 << 2, d[:-1]) for d in peer]
                                      + [(1 | 1 << 2, head(2004))]))

def xmip(seq, flags, payload=b""):
    return b"XMIP" + struct.pack("<IBB", seq, 1, flags) + b"\0\0" + payload

put("p2p_udp_safe", "frames", wire([xmip(1, 0x0a, b"b" * 700), xmip(0, 0x06, b"a" * 1268), xmip(0, 0x06, b"a" * 1268),
                                    xmip(2, 0x0e), xmip(3, 0x0e, b"c")]))
put("p2p_udp_safe", "acks", wire([xmip(0, 0x01), xmip(1, 0x01), xmip(0xFFFFFFFF, 0x01), xmip(5, 0x03)]))
put("p2p_udp_safe", "window", wire([xmip(s, 0x0e, bytes([s & 0xFF])) for s in range(1, 140)] + [xmip(0, 0x0e)]))
put("p2p_udp_safe", "malformed", wire([b"XMIP\0\0\0\0", b"XMIP" + b"\0" * 7, xmip(0, 0x0e, b"x" * 1389), b"XMIQ" + b"\0" * 8]))
