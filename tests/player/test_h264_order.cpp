// The recorder's reading of H.264 through libavcodec's parser: every access unit
// of real streams, fed one at a time, against ffmpeg's own trace of its headers
// and its decoder's display order; the order counts of the three count types
// (wrap-around, a restart at an IDR picture) and the pairing of fields on units
// written here from the syntax tables; the ids of parameter sets, cut and out of
// range; and composition offsets of samples.
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "H264TestStream.h"
#include "Mp4TestSupport.h"
#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/MP4SampleOrder.h"

namespace {

using namespace mp4test;
using namespace h264test;

// A frame through the sample order, with what the recorder's start-code pass finds in it.
FrameReading readFrame(MP4SampleOrder& order, const Bytes& f) {
    std::vector<uint8_t> converted;
    FrameUnits units;
    ConvertStartCodesToLengths(f.data(), f.size(), converted, &units);
    return order.read(f.data(), f.size(), units);
}

// ffmpeg's trace of every unit of a stream: each syntax element's value by name
// (the first one of a name).
struct TracedUnit {
    std::map<std::string, long long> values;
    long long get(const std::string& name, long long absent = 0) const {
        const auto it = values.find(name);
        return it == values.end() ? absent : it->second;
    }
};

std::vector<TracedUnit> traceUnits(const std::string& path) {
    const std::string out =
        run("ffmpeg -hide_banner -nostdin -i '" + path + "' -c copy -bsf:v trace_headers -f null -").second;
    std::vector<TracedUnit> units;
    std::istringstream lines(out);
    bool inPackets = false;  // the stream's own units, not the extradata made from them
    for (std::string line; std::getline(lines, line);) {
        const size_t tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos) continue;
        const std::string rest = line.substr(line.find("] ", tag) + 2);
        if (rest.rfind("Packet:", 0) == 0) inPackets = true;
        if (!inPackets) continue;
        std::istringstream fields(rest);
        std::string position, name;
        if (!(fields >> position >> name) || position.find_first_not_of("0123456789") != std::string::npos) continue;
        const size_t eq = rest.rfind(" = ");
        if (eq == std::string::npos) continue;
        const long long value = std::stoll(rest.substr(eq + 3));
        if (name == "forbidden_zero_bit") units.emplace_back();
        if (units.empty()) continue;
        units.back().values.emplace(name, value);
    }
    return units;
}

// Lines of numbers an ffprobe query prints, one list per line.
std::vector<std::vector<long>> probeNumbers(const std::string& query) {
    std::vector<std::vector<long>> out;
    std::istringstream lines(run(query).second);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream numbers(line);
        out.emplace_back();
        for (long v; numbers >> v;) out.back().push_back(v);
    }
    return out;
}

class ReadingAgainstFfmpeg : public testing::TestWithParam<const char*> {};

// Each access unit is read when it is given, none held back for the next: its
// structure and field pairing are those of its first slice in the trace, its order
// count agrees with the slice's count bits, the samples it makes are shown in the
// order ffmpeg's decoder shows them, and its size is that of the decoded pictures.
TEST_P(ReadingAgainstFfmpeg, EveryAccessUnitAsFfmpegReadsIt) {
    const std::string path = recordingStream(GetParam());
    const std::vector<Bytes> units = accessUnitsOf(path);
    std::vector<TracedUnit> slices;  // the first slice of each picture
    TracedUnit sps;
    for (const TracedUnit& t : traceUnits(path)) {
        const long long type = t.get("nal_unit_type");
        if (type == annexb::kNalSps) sps = t;
        if (annexb::IsVcl(static_cast<uint8_t>(type)) && t.get("first_mb_in_slice") == 0) {
            slices.push_back(t);
            for (const char* name : {"pic_order_cnt_type", "log2_max_pic_order_cnt_lsb_minus4", "log2_max_frame_num_minus4"})
                slices.back().values[std::string("sps.") + name] = sps.get(name);
        }
    }
    ASSERT_EQ(units.size(), slices.size());

    MP4SampleOrder order;
    order.startFile();
    std::set<std::pair<uint32_t, uint32_t>> sizes;
    bool lastIsFirstField = false;
    for (size_t i = 0; i < units.size(); ++i) {
        const TracedUnit& t = slices[i];
        const FrameReading r = readFrame(order, units[i]);
        ASSERT_TRUE(r.picture && r.known) << i;
        EXPECT_EQ(r.idr, t.get("nal_unit_type") == annexb::kNalIdr) << i;
        // A field completes a pair when it follows a first field of the other parity
        // with the same frame_num, and is no IDR picture.
        const bool field = t.get("field_pic_flag") == 1;
        const bool second = field && lastIsFirstField && !r.idr &&
                            slices[i - 1].get("bottom_field_flag") != t.get("bottom_field_flag") &&
                            slices[i - 1].get("frame_num") == t.get("frame_num");
        EXPECT_EQ(r.secondField, second) << i;
        lastIsFirstField = field && !second;
        const long long pocType = t.get("sps.pic_order_cnt_type");
        if (pocType == 0) {
            const long long maxLsb = 1ll << (t.get("sps.log2_max_pic_order_cnt_lsb_minus4") + 4);
            EXPECT_EQ(((r.order % maxLsb) + maxLsb) % maxLsb, t.get("pic_order_cnt_lsb")) << i;
        } else if (pocType == 2) {
            const long long period = 2ll << (t.get("sps.log2_max_frame_num_minus4") + 4);
            const long long expected = 2 * t.get("frame_num") - (t.get("nal_ref_idc") == 0 ? 1 : 0);
            EXPECT_EQ(((r.order % period) + period) % period, ((expected % period) + period) % period) << i;
        }
        order.commit(r, true);
        sizes.insert({r.width, r.height});
    }
    // Samples in display order, as the decoder shows its frames (by their number in decoding order).
    std::vector<uint32_t> offsets;
    uint32_t shift = 0;
    std::vector<long> shown(order.samples());
    if (order.compositionOffsets(offsets, shift)) {
        for (size_t i = 0; i < offsets.size(); ++i) shown[offsets[i] + i - shift] = static_cast<long>(i);
    } else {
        std::iota(shown.begin(), shown.end(), 0L);
    }
    std::vector<long> decoded;
    for (const auto& line : probeNumbers("ffprobe -v error -select_streams v:0 -show_entries frame=coded_picture_number "
                                        "-of csv=p=0 '" + path + "'"))
        decoded.push_back(line.at(0));
    EXPECT_EQ(shown, decoded);
    std::set<std::pair<uint32_t, uint32_t>> decodedSizes;
    for (const auto& line : probeNumbers("ffprobe -v error -select_streams v:0 -show_entries frame=width,height "
                                        "-of csv=p=0 '" + path + "'"))
        decodedSizes.insert({static_cast<uint32_t>(line.at(0)), static_cast<uint32_t>(line.at(1))});
    EXPECT_EQ(sizes, decodedSizes);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadingAgainstFfmpeg,
                         testing::Values("rec-plain.h264", "rec-bframes.h264", "rec-pyramid.h264", "rec-one-key.h264",
                                         "rec-fields.h264", "rec-resize.h264", "rec-aud-sei.h264"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             n = n.substr(4, n.size() - 9);
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// ---- order counts ----

struct OrderCase {
    const char* name;
    SpsSpec sps;
    PpsSpec pps;
    std::vector<SliceSpec> slices;
    std::vector<int64_t> orders;       // per picture
    std::vector<bool> completesField;  // per picture: the second field of the one before
};

SliceSpec idr(uint32_t lsb = 0) {
    SliceSpec s;
    s.idr = true;
    s.refIdc = 3;
    s.sliceType = 2;
    s.pocLsb = lsb;
    return s;
}

SliceSpec pic(int type, uint32_t frameNum, uint32_t lsb, int refIdc = 2) {
    SliceSpec s;
    s.sliceType = type;
    s.frameNum = frameNum;
    s.pocLsb = lsb;
    s.refIdc = refIdc;
    return s;
}

SliceSpec fieldPic(SliceSpec s, bool bottom) {
    s.field = true;
    s.bottom = bottom;
    return s;
}

SliceSpec withDeltas(SliceSpec s, int delta0, int delta1 = 0, int deltaBottom = 0) {
    s.deltaPoc[0] = delta0;
    s.deltaPoc[1] = delta1;
    s.deltaPocBottom = deltaBottom;
    return s;
}

std::vector<OrderCase> orderCases() {
    SpsSpec lsb4;  // count type 0, 4-bit lsb, 4-bit frame_num
    SpsSpec type1;
    type1.pocType = 1;
    type1.offsetForRefFrame = {2, 4};
    type1.offsetForNonRefPic = -5;
    type1.offsetForTopToBottomField = 1;
    SpsSpec type2;
    type2.pocType = 2;
    SpsSpec fields;
    fields.frameMbsOnly = false;
    fields.heightMapUnits = 9;
    PpsSpec plain;
    PpsSpec bottomDelta;
    bottomDelta.bottomFieldPicOrderInFrame = true;
    PpsSpec weighted;
    weighted.weightedPred = true;
    weighted.weightedBipredIdc = 1;
    const int P = 0, B = 1, I = 2;
    return {
        {"type 0: B-frames, the lsb wraps at 16 both ways",
         lsb4,
         weighted,
         {idr(0), pic(P, 1, 6), pic(B, 2, 2, 0), pic(B, 2, 4, 0), pic(P, 2, 12), pic(B, 3, 8, 0), pic(B, 3, 10, 0),
          pic(P, 3, 2), pic(B, 4, 14, 0), pic(B, 4, 0, 0), pic(I, 4, 4)},
         {0, 6, 2, 4, 12, 8, 10, 18, 14, 16, 20},
         {}},
        {"type 0: half the lsb range up stays, down wraps; an IDR picture counts from 0 again",
         lsb4,
         plain,
         {idr(0), pic(P, 1, 8), pic(P, 2, 14), pic(P, 3, 6), idr(6), pic(P, 1, 2)},
         {0, 8, 14, 22, 6, 2},
         {}},
        {"type 0: a frame's count is the smaller of its fields'",
         lsb4,
         bottomDelta,
         {idr(0), withDeltas(pic(P, 1, 4), 0, 0, -1), withDeltas(pic(P, 2, 8), 0, 0, 2)},
         {0, 3, 8},
         {}},
        {"type 1: expected counts from the cycle, non-reference offset and deltas, frame_num wraps",
         type1,
         bottomDelta,
         {idr(), pic(P, 1, 0), pic(P, 2, 0), pic(B, 3, 0, 0), withDeltas(pic(P, 3, 0), 1, -3), pic(P, 15, 0),
          pic(P, 0, 0)},
         // abs 0: 0; abs 1: 2; abs 2: 6; non-ref abs 2: 6 - 5; abs 3: 8 + 1, bottom 9 + 1 - 3;
         // abs 15: 7 cycles of 6 + 2; abs 16 (wrapped): 7 cycles + 6
         {0, 2, 6, 1, 7, 44, 48},
         {}},
        {"type 2: twice the frame number, a non-reference picture one less, frame_num wraps",
         type2,
         plain,
         {idr(), pic(P, 1, 0), pic(B, 2, 0, 0), pic(P, 2, 0), pic(P, 15, 0), pic(P, 0, 0), idr()},
         {0, 2, 3, 4, 30, 32, 0},
         {}},
        {"fields: pairs of opposite parity and equal frame_num; a lone field, a parity repeated, an IDR",
         fields,
         plain,
         {fieldPic(idr(0), false), fieldPic(pic(I, 0, 1), true), fieldPic(pic(P, 1, 4), true),
          fieldPic(pic(P, 1, 5), false), fieldPic(pic(P, 2, 8), false), fieldPic(pic(P, 3, 12), false),
          fieldPic(pic(P, 3, 13), false), fieldPic(pic(P, 4, 0), true), fieldPic(idr(1), true),
          fieldPic(pic(P, 0, 3), false)},
         {0, 1, 4, 5, 8, 12, 13, 16, 1, 3},
         {false, true, false, true, false, false, false, false, false, true}},
        {"fields: a third field of the same frame_num and the other parity begins a pair of its own",
         fields,
         plain,
         {fieldPic(idr(0), false), fieldPic(pic(I, 0, 1), true), fieldPic(pic(P, 1, 6), false),
          fieldPic(pic(P, 1, 7), true), fieldPic(pic(B, 2, 2, 0), false), fieldPic(pic(B, 2, 3, 0), true),
          fieldPic(pic(P, 2, 10), false), fieldPic(pic(P, 2, 11), true)},
         {0, 1, 6, 7, 2, 3, 10, 11},
         {false, true, false, true, false, true, false, true}},
    };
}

// Each frame holds its parameter sets and one picture, read through the recorder's
// sample order, one at a time.
TEST(RecorderReading, OrderCountsAndFieldPairs) {
    for (const OrderCase& c : orderCases()) {
        MP4SampleOrder order;
        order.startFile();
        std::vector<int64_t> orders;
        std::vector<bool> completes;
        for (const SliceSpec& picture : c.slices) {
            const Bytes f = annexB({sps(c.sps), pps(c.pps), slice(picture, c.sps, c.pps)});
            const FrameReading r = readFrame(order, f);
            EXPECT_TRUE(r.picture && r.known) << c.name;
            orders.push_back(r.order);
            completes.push_back(r.secondField);
            order.commit(r, true);
        }
        EXPECT_EQ(orders, c.orders) << c.name;
        if (!c.completesField.empty()) { EXPECT_EQ(completes, c.completesField) << c.name; }
    }
}

// ---- parameter set ids ----

TEST(RecorderReading, ParameterSetIdsAndTheLatestOfEach) {
    auto spsWith = [](auto change) {
        SpsSpec s;
        change(s);
        return sps(s);
    };
    auto ppsWith = [](auto change) {
        PpsSpec p;
        change(p);
        return pps(p);
    };
    struct Case {
        const char* name;
        Bytes unit;
        int id;  // -1: does not read
    };
    BitWriter longCode;  // an SPS id of 32 leading zero bits
    longCode.u(24, 0x4D001E);
    longCode.u(32, 0);
    longCode.u(1, 1);
    longCode.u(32, 0);
    longCode.trailing();
    SpsSpec escaped;  // level 1 after two zero bytes: an emulation prevention byte before the id
    escaped.profile = 0;
    escaped.level = 1;
    escaped.id = 5;
    const Case cases[] = {
        {"SPS id 0", spsWith([](SpsSpec&) {}), 0},
        {"SPS id 31", spsWith([](SpsSpec& s) { s.id = 31; }), 31},
        {"SPS id 32", spsWith([](SpsSpec& s) { s.id = 32; }), -1},
        {"SPS id behind a prevention byte", sps(escaped), 5},
        {"an Exp-Golomb code of 32 leading zeros", unit(3, 7, longCode), -1},
        {"PPS id 0", ppsWith([](PpsSpec&) {}), 0},
        {"PPS id 255", ppsWith([](PpsSpec& p) { p.id = 255; }), 255},
        {"PPS id 256", ppsWith([](PpsSpec& p) { p.id = 256; }), -1},
        {"a slice", slice(idr(), {}, {}), -1},
    };
    for (const Case& c : cases) {
        uint32_t sid = 99, pid = 99;
        const bool s = ParameterSets::SpsId(c.unit.data(), c.unit.size(), sid);
        const bool p = ParameterSets::PpsId(c.unit.data(), c.unit.size(), pid);
        EXPECT_EQ(s || p ? static_cast<int>(s ? sid : pid) : -1, c.id) << c.name;
        // Cut anywhere: the same id or none, never a read past the end (the sanitizers watch the copy).
        for (size_t n = 0; n < c.unit.size(); ++n) {
            const Bytes cut(c.unit.begin(), c.unit.begin() + static_cast<std::ptrdiff_t>(n));
            uint32_t id = 99;
            if (ParameterSets::SpsId(cut.data(), cut.size(), id) || ParameterSets::PpsId(cut.data(), cut.size(), id)) {
                EXPECT_EQ(static_cast<int>(id), c.id) << c.name << " cut at " << n;
            }
        }
    }

    // The latest set of each id; the sequence set sent last first; a set too long to keep.
    ParameterSets kept;
    EXPECT_FALSE(kept.complete());
    const Bytes sps0 = sps({}), sps3 = spsWith([](SpsSpec& s) { s.id = 3; });
    const Bytes sps0b = spsWith([](SpsSpec& s) { s.log2MaxPocLsb = 6; });
    const Bytes pps0 = pps({}), pps7 = ppsWith([](PpsSpec& p) { p.id = 7; });
    const Bytes pps7b = ppsWith([](PpsSpec& p) {
        p.id = 7;
        p.weightedPred = true;
    });
    for (const Bytes* u : {&sps0, &pps7, &sps3, &pps0, &sps0b, &pps7b}) kept.keep(u->data(), u->size());
    EXPECT_TRUE(kept.complete());
    H264ParameterSets d = kept.description();
    EXPECT_EQ(d.sps, (std::vector<Bytes>{sps0b, sps3}));
    EXPECT_EQ(d.pps, (std::vector<Bytes>{pps0, pps7b}));
    Bytes huge = sps3;
    huge.insert(huge.end() - 1, 5000, 0x55);
    kept.keep(huge.data(), huge.size());
    d = kept.description();
    EXPECT_EQ(d.sps, std::vector<Bytes>{sps0b});
}

// ---- composition offsets ----

struct CompositionCase {
    const char* name;
    std::vector<Bytes> frames;        // Annex B, in decoding order
    std::vector<uint32_t> offsets;    // empty: shown in decoding order
    uint32_t shift = 0;
    size_t samples = 0;
};

std::vector<CompositionCase> compositionCases() {
    SpsSpec sp;
    PpsSpec pp;
    const Bytes sets = annexB({sps(sp), pps(pp)});
    auto frame = [&](const SliceSpec& s, bool withSets = false) {
        Bytes f = withSets ? sets : Bytes{};
        const Bytes u = annexB({slice(s, sp, pp)});
        f.insert(f.end(), u.begin(), u.end());
        return f;
    };
    SpsSpec fsp;
    fsp.frameMbsOnly = false;
    fsp.heightMapUnits = 9;
    const Bytes fieldSets = annexB({sps(fsp), pps(pp)});
    auto field = [&](SliceSpec s, bool bottom, bool withSets = false) {
        Bytes f = withSets ? fieldSets : Bytes{};
        const Bytes u = annexB({slice(fieldPic(s, bottom), fsp, pp)});
        f.insert(f.end(), u.begin(), u.end());
        return f;
    };
    const int P = 0, B = 1;
    return {
        {"I P B B: shown 0 3 1 2",
         {frame(idr(0), true), frame(pic(P, 1, 6)), frame(pic(B, 2, 2, 0)), frame(pic(B, 2, 4, 0))},
         {1, 3, 0, 0},
         1,
         4},
        {"no reordering", {frame(idr(0), true), frame(pic(P, 1, 2)), frame(pic(P, 2, 4))}, {}, 0, 3},
        {"each IDR picture begins a new display order, though its count is lower",
         {frame(idr(6), true), frame(pic(P, 1, 10)), frame(idr(0), true), frame(pic(P, 1, 4)), frame(pic(B, 2, 2, 0))},
         {1, 1, 1, 2, 0},
         1,
         5},
        {"a picture whose PPS never came is shown in its place",
         {frame(idr(0), true), frame(pic(P, 1, 8)), annexB({slice(pic(P, 2, 4), sp, PpsSpec{.id = 4})}),
          frame(pic(B, 3, 2, 0))},
         {},
         0,
         4},
        {"fields: a pair is one sample, shown at the frame's count",
         {field(idr(0), false, true), field(pic(2, 0, 1), true), field(pic(P, 1, 8), false), field(pic(P, 1, 9), true),
          field(pic(B, 2, 4, 0), false), field(pic(B, 2, 5, 0), true)},
         {1, 2, 0},
         1,
         3},
    };
}

TEST(MP4SampleOrder, CompositionOffsetsFromDisplayOrder) {
    for (const CompositionCase& c : compositionCases()) {
        MP4SampleOrder order;
        order.startFile();
        for (const Bytes& f : c.frames) {
            const FrameReading r = readFrame(order, f);
            EXPECT_TRUE(r.picture) << c.name;
            order.commit(r, true);
        }
        EXPECT_EQ(order.samples(), c.samples) << c.name;
        std::vector<uint32_t> offsets;
        uint32_t shift = 99;
        EXPECT_EQ(order.compositionOffsets(offsets, shift), !c.offsets.empty()) << c.name;
        EXPECT_EQ(offsets, c.offsets) << c.name;
        EXPECT_EQ(shift, c.shift) << c.name;
    }
}

}  // namespace
