# Writes the seed inputs of the recorder's H.264 targets: streams with B-frames
# (with and without pyramid, one key frame whose order count wraps), field
# pictures, a size change and a stream without B-frames for mp4_sample_order
# (byte 0 chooses the pictures decoded before the file begins, see
# fuzz/mp4_sample_order.cpp), and single frames of them for mp4_start_codes.
# Needs the ffmpeg command line with libx264. Run from the repository's top folder:
#   python3 fuzz/corpus/h264_seeds.py
import os, subprocess, tempfile

top = os.path.dirname(os.path.abspath(__file__))
fields = os.path.join(top, "..", "..", "tests", "fixtures", "field-pictures.py")

def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)

def x264(size, frames, params, profile="high"):
    with tempfile.NamedTemporaryFile(suffix=".h264") as out:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=25" % size, "-frames:v", str(frames), "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-profile:v", profile, "-crf", "40", "-x264-params",
                        "threads=1:sliced-threads=0:scenecut=0:" + params, "-bsf:v",
                        "filter_units=remove_types=6", "-f", "h264", out.name], check=True)
        return open(out.name, "rb").read()

def field_pictures(frames, w, h):
    with tempfile.NamedTemporaryFile(suffix=".h264") as out:
        subprocess.run(["python3", fields, str(frames), str(w), str(h), out.name], check=True)
        return open(out.name, "rb").read()

def pictures(stream):
    # Cut at each slice with first_mb_in_slice 0 and at units before it (as the protocols cut).
    starts, i = [], 0
    while True:
        i = stream.find(b"\0\0\1", i)
        if i < 0:
            break
        starts.append(i - 1 if i > 0 and stream[i - 1] == 0 else i)
        i += 3
    out, cur, has_slice = [], 0, False
    for s in starts:
        hdr = s + (4 if stream[s + 2] == 0 else 3)
        t = stream[hdr] & 0x1F
        first = t in (1, 5) and stream[hdr + 1] & 0x80
        if has_slice and (t in (6, 7, 8, 9) or first):
            out.append(stream[cur:s])
            cur, has_slice = s, False
        has_slice = has_slice or t in (1, 5)
    out.append(stream[cur:])
    return out

pyramid = x264("64x64", 12, "bframes=3:b-pyramid=normal:keyint=50")
plain_b = x264("64x64", 8, "bframes=2:b-pyramid=none:keyint=50", "main")
one_key = x264("64x64", 40, "bframes=3:b-pyramid=normal:keyint=infinite")
no_b = x264("64x64", 6, "bframes=0:keyint=50")
resize = x264("64x64", 5, "bframes=2:keyint=50", "main") + x264("96x64", 5, "bframes=2:keyint=50", "main")
paff = field_pictures(6, 32, 32)

put("mp4_sample_order", "bframe-pyramid", b"\x00" + pyramid)
put("mp4_sample_order", "bframes", b"\x00" + plain_b)
put("mp4_sample_order", "one-key-wrap", b"\x00" + one_key)
put("mp4_sample_order", "no-bframes", b"\x00" + no_b)
put("mp4_sample_order", "size-change", b"\x00" + resize)
put("mp4_sample_order", "fields", b"\x00" + paff)
put("mp4_sample_order", "fields-first-outside", b"\x01" + paff)

cut = pictures(pyramid)
put("mp4_start_codes", "bframe-idr", cut[0])
put("mp4_start_codes", "bframe-b", cut[2])
cut = pictures(paff)
put("mp4_start_codes", "field-idr-top", cut[0])
put("mp4_start_codes", "field-bottom", cut[1])
