// The recorder's H.264 reader and picture order: parameter sets and slice headers
// of real streams against ffmpeg's own trace of them, the order counts of all
// three count types (wrap-around, the restart by operation 5) and the pairing of
// fields on units written here from the syntax tables, bounded reading of
// hostile units, and composition offsets of samples.
#include <map>
#include <set>
#include <sstream>

#include "H264TestStream.h"
#include "Mp4TestSupport.h"
#include "VORudero/H264PictureOrder.h"
#include "VORudero/MP4Chunk.h"
#include "VORudero/MP4SampleOrder.h"

namespace {

using namespace mp4test;
using namespace h264test;

// The NAL units of an Annex B stream (header byte first, no start code).
std::vector<Bytes> nalUnits(const Bytes& stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (k + 1 < starts.size() && end > starts[k] && stream[end - 1] == 0) --end;
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// ffmpeg's trace of every unit of a stream: each syntax element's value by name
// (the first one of a name), and every memory management operation.
struct TracedUnit {
    std::map<std::string, long long> values;
    std::vector<long long> operations;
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
        if (name == "memory_management_control_operation") units.back().operations.push_back(value);
        units.back().values.emplace(name, value);
    }
    return units;
}

class HeadersAgainstTrace : public testing::TestWithParam<const char*> {};

TEST_P(HeadersAgainstTrace, EveryUnitReadsAsFfmpegTracesIt) {
    const std::string path = recordingStream(GetParam());
    const std::vector<Bytes> units = nalUnits(readFile(path));
    const std::vector<TracedUnit> traced = traceUnits(path);
    ASSERT_EQ(units.size(), traced.size());
    h264::ParameterSetTable sets;
    std::set<std::pair<uint32_t, uint32_t>> spsSizes;
    size_t slices = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const Bytes& u = units[i];
        const TracedUnit& t = traced[i];
        const int type = u[0] & 0x1F;
        ASSERT_EQ(type, t.get("nal_unit_type")) << i;
        if (type == 7) {
            h264::Sps s;
            ASSERT_TRUE(h264::ParseSps(u.data(), u.size(), s)) << i;
            EXPECT_EQ(s.profile, t.get("profile_idc"));
            EXPECT_EQ(s.id, t.get("seq_parameter_set_id"));
            EXPECT_EQ(s.log2MaxFrameNum, t.get("log2_max_frame_num_minus4") + 4);
            EXPECT_EQ(s.pocType, t.get("pic_order_cnt_type"));
            if (s.pocType == 0) EXPECT_EQ(s.log2MaxPocLsb, t.get("log2_max_pic_order_cnt_lsb_minus4") + 4);
            EXPECT_EQ(s.frameMbsOnly, t.get("frame_mbs_only_flag") == 1);
            sets.sps[s.id] = s;
            sets.hasSps[s.id] = true;
            spsSizes.insert({s.width, s.height});
        } else if (type == 8) {
            h264::Pps p;
            ASSERT_TRUE(h264::ParsePps(u.data(), u.size(), p)) << i;
            EXPECT_EQ(p.id, t.get("pic_parameter_set_id"));
            EXPECT_EQ(p.spsId, t.get("seq_parameter_set_id"));
            EXPECT_EQ(p.bottomFieldPicOrderInFramePresent, t.get("bottom_field_pic_order_in_frame_present_flag") == 1);
            EXPECT_EQ(p.weightedPred, t.get("weighted_pred_flag") == 1);
            EXPECT_EQ(p.weightedBipredIdc, t.get("weighted_bipred_idc"));
            sets.pps[p.id] = p;
            sets.hasPps[p.id] = true;
        } else if (type == 1 || type == 5) {
            ++slices;
            h264::SliceHeader h;
            ASSERT_TRUE(h264::ParseSliceHeader(u.data(), u.size(), sets, h)) << i;
            EXPECT_EQ(h.firstMb, t.get("first_mb_in_slice")) << i;
            EXPECT_EQ(h.sliceType, t.get("slice_type") % 5) << i;
            EXPECT_EQ(h.ppsId, t.get("pic_parameter_set_id")) << i;
            EXPECT_EQ(h.frameNum, t.get("frame_num")) << i;
            EXPECT_EQ(h.field, t.get("field_pic_flag") == 1) << i;
            EXPECT_EQ(h.bottom, t.get("bottom_field_flag") == 1) << i;
            EXPECT_EQ(h.pocLsb, t.get("pic_order_cnt_lsb")) << i;
            EXPECT_EQ(h.deltaPocBottom, t.get("delta_pic_order_cnt_bottom")) << i;
            // Read through the list modifications, weights and marking to the same operations.
            EXPECT_TRUE(h.markingRead) << i;
            const auto& ops = t.operations;
            const auto operations = std::count_if(ops.begin(), ops.end(), [](long long op) { return op != 0; });
            EXPECT_EQ(h.markingOperations, static_cast<uint32_t>(operations)) << i;
            EXPECT_EQ(h.mmco5, std::find(ops.begin(), ops.end(), 5) != ops.end()) << i;
        }
    }
    EXPECT_GT(slices, 0u);
    // The sizes the parameter sets give are those of the decoded pictures.
    std::set<std::pair<uint32_t, uint32_t>> decoded;
    std::istringstream sizes(
        run("ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 '" + path + "'").second);
    for (std::string line; std::getline(sizes, line);) {
        unsigned w = 0, h = 0;
        if (std::sscanf(line.c_str(), "%u,%u", &w, &h) == 2) decoded.insert({w, h});
    }
    EXPECT_EQ(spsSizes, decoded);
}

INSTANTIATE_TEST_SUITE_P(Streams, HeadersAgainstTrace,
                         testing::Values("rec-plain.h264", "rec-pyramid.h264", "rec-one-key.h264", "rec-fields.h264",
                                         "rec-resize.h264"),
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

SliceSpec withMmco(SliceSpec s, std::vector<std::vector<uint32_t>> ops) {
    s.mmco = std::move(ops);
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
        {"type 0: operation 5 restarts the count at the frame's top field",
         lsb4,
         bottomDelta,
         {idr(0), pic(P, 1, 4), withDeltas(withMmco(pic(P, 2, 8), {{5}}), 0, 0, -1), pic(P, 1, 3),
          withMmco(pic(P, 2, 10), {{1, 0}, {5}}), pic(B, 1, 14, 0)},
         // top 8, bottom 7: the frame is 0 after the restart, its top 1, from which 3 counts
         {0, 4, 0, 3, 0, -2},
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
    };
}

TEST(H264PictureOrder, OrderCountsAndFieldPairs) {
    for (const OrderCase& c : orderCases()) {
        h264::PictureOrder order;
        const Bytes s = sps(c.sps), p = pps(c.pps);
        order.parameterSet(s.data(), s.size());
        order.parameterSet(p.data(), p.size());
        h264::OrderState state = order.state();
        std::vector<int64_t> orders;
        std::vector<bool> completes;
        for (const SliceSpec& spec : c.slices) {
            const Bytes u = slice(spec, c.sps, c.pps);
            const h264::Picture pic = order.analyse(u.data(), u.size(), state);
            EXPECT_TRUE(pic.known) << c.name;
            orders.push_back(pic.order);
            completes.push_back(h264::PictureOrder::completesField(state, pic));
            h264::PictureOrder::advance(state, pic);
        }
        EXPECT_EQ(orders, c.orders) << c.name;
        if (!c.completesField.empty()) EXPECT_EQ(completes, c.completesField) << c.name;
    }
}

// ---- hostile units ----

// Every unit of the order cases, and parameter sets with the rarer syntax.
std::vector<Bytes> sampleUnits() {
    std::vector<Bytes> units;
    for (const OrderCase& c : orderCases()) {
        units.push_back(sps(c.sps));
        units.push_back(pps(c.pps));
        for (const SliceSpec& s : c.slices) units.push_back(slice(s, c.sps, c.pps));
    }
    SpsSpec high;
    high.profile = 100;
    high.crop[1] = 3;
    high.crop[3] = 4;
    units.push_back(sps(high));
    for (int mapType : {0, 2, 3, 6}) {
        PpsSpec groups;
        groups.sliceGroupMapType = mapType;
        units.push_back(pps(groups));
    }
    return units;
}

// Reads a unit with whichever reader its type takes, into a text of what it gave
// ("" when it does not read).
std::string readUnit(const uint8_t* u, size_t n, const h264::ParameterSetTable& sets) {
    if (n == 0) return "";
    std::ostringstream o;
    switch (u[0] & 0x1F) {
    case 7: {
        h264::Sps s;
        if (!h264::ParseSps(u, n, s)) return "";
        o << int(s.id) << ' ' << int(s.pocType) << ' ' << int(s.log2MaxFrameNum) << ' ' << s.width << 'x' << s.height;
        break;
    }
    case 8: {
        h264::Pps p;
        if (!h264::ParsePps(u, n, p)) return "";
        o << int(p.id) << ' ' << int(p.spsId) << ' ' << p.weightedPred << ' ' << p.redundantPicCntPresent;
        break;
    }
    default: {
        h264::SliceHeader h;
        if (!h264::ParseSliceHeader(u, n, sets, h)) return "";
        o << h.frameNum << ' ' << h.field << h.bottom << ' ' << h.pocLsb << ' ' << h.deltaPoc[0];
        break;
    }
    }
    return o.str();
}

TEST(H264Headers, CutUnitsReadNothingOrWhatTheWholeUnitSays) {
    // A unit cut at any length never reads beyond its end (the sanitizers watch the
    // copy) and gives nothing, or the values of the whole unit.
    for (const OrderCase& c : orderCases()) {
        h264::ParameterSetTable sets;
        const Bytes s = sps(c.sps), p = pps(c.pps);
        ASSERT_TRUE(h264::ParseSps(s.data(), s.size(), sets.sps[0]));
        ASSERT_TRUE(h264::ParsePps(p.data(), p.size(), sets.pps[0]));
        sets.hasSps[0] = sets.hasPps[0] = true;
        std::vector<Bytes> units = {s, p};
        for (const SliceSpec& spec : c.slices) units.push_back(slice(spec, c.sps, c.pps));
        for (const Bytes& u : units) {
            const std::string whole = readUnit(u.data(), u.size(), sets);
            ASSERT_NE(whole, "") << c.name;
            for (size_t n = 0; n < u.size(); ++n) {
                const std::vector<uint8_t> cut(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n));
                const std::string part = readUnit(cut.data(), cut.size(), sets);
                EXPECT_TRUE(part.empty() || part == whole) << c.name << " cut at " << n;
            }
        }
    }
    for (const Bytes& u : sampleUnits()) {
        const std::string whole = readUnit(u.data(), u.size(), {});
        for (size_t n = 0; n < u.size(); ++n) {
            const std::vector<uint8_t> cut(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n));
            const std::string part = readUnit(cut.data(), cut.size(), {});
            EXPECT_TRUE(part.empty() || part == whole) << "cut at " << n;
        }
    }
}

TEST(H264Headers, ValuesOutOfRangeAreNotRead) {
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
        bool reads;
    };
    BitWriter longCode;  // an SPS id of 32 leading zero bits
    longCode.u(24, 0x4D001E);
    longCode.u(32, 0);
    longCode.u(1, 1);
    longCode.u(32, 0);
    longCode.trailing();
    const Case cases[] = {
        {"SPS id 31", spsWith([](SpsSpec& s) { s.id = 31; }), true},
        {"SPS id 32", spsWith([](SpsSpec& s) { s.id = 32; }), false},
        {"frame_num of 16 bits", spsWith([](SpsSpec& s) { s.log2MaxFrameNum = 16; }), true},
        {"frame_num of 17 bits", spsWith([](SpsSpec& s) { s.log2MaxFrameNum = 17; }), false},
        {"count lsb of 17 bits", spsWith([](SpsSpec& s) { s.log2MaxPocLsb = 17; }), false},
        {"count type 3", spsWith([](SpsSpec& s) { s.pocType = 3; }), false},
        {"a cycle of 255 frames", spsWith([](SpsSpec& s) {
             s.pocType = 1;
             s.offsetForRefFrame.assign(255, -7);
         }),
         true},
        {"a cycle of 256 frames", spsWith([](SpsSpec& s) {
             s.pocType = 1;
             s.offsetForRefFrame.assign(256, 1);
         }),
         false},
        {"an Exp-Golomb code of 32 leading zeros", unit(3, 7, longCode), false},
        {"PPS id 255", ppsWith([](PpsSpec& p) { p.id = 255; }), true},
        {"PPS id 256", ppsWith([](PpsSpec& p) { p.id = 256; }), false},
        {"PPS naming SPS 32", ppsWith([](PpsSpec& p) { p.spsId = 32; }), false},
        {"slice group map type 7", ppsWith([](PpsSpec& p) { p.sliceGroupMapType = 7; }), false},
        {"32 references by default", ppsWith([](PpsSpec& p) { p.refIdxDefault = 32; }), true},
        {"33 references by default", ppsWith([](PpsSpec& p) { p.refIdxDefault = 33; }), false},
        {"bi-prediction weights 3", ppsWith([](PpsSpec& p) { p.weightedBipredIdc = 3; }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(readUnit(c.unit.data(), c.unit.size(), {}) != "", c.reads) << c.name;

    // Sizes: the cropping of every chroma format, emulation prevention in the SPS
    // (level 1 after two zero bytes), a cropping that leaves nothing.
    h264::Sps s;
    SpsSpec cif;
    cif.crop[1] = 2;
    cif.crop[3] = 4;
    Bytes u = sps(cif);
    ASSERT_TRUE(h264::ParseSps(u.data(), u.size(), s));
    EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(348u, 280u));
    SpsSpec escaped;
    escaped.profile = 0;
    escaped.level = 1;
    escaped.frameMbsOnly = false;
    escaped.heightMapUnits = 9;
    escaped.crop[2] = 1;
    u = sps(escaped);
    ASSERT_EQ(Bytes(u.begin() + 1, u.begin() + 5), (Bytes{0, 0, 3, 1}));
    ASSERT_TRUE(h264::ParseSps(u.data(), u.size(), s));
    EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(352u, 284u));  // field pairs crop 2 x 2 rows a unit
    SpsSpec nothing;
    nothing.crop[0] = 176;
    u = sps(nothing);
    ASSERT_TRUE(h264::ParseSps(u.data(), u.size(), s));
    EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(0u, 0u));

    // A slice whose PPS (or that PPS's SPS) has not come is not read.
    h264::ParameterSetTable sets;
    const Bytes p = pps({});
    ASSERT_TRUE(h264::ParsePps(p.data(), p.size(), sets.pps[0]));
    sets.hasPps[0] = true;
    h264::SliceHeader h;
    const Bytes sl = slice(idr(), {}, {});
    EXPECT_FALSE(h264::ParseSliceHeader(sl.data(), sl.size(), sets, h));
    sets.hasSps[0] = true;
    EXPECT_TRUE(h264::ParseSliceHeader(sl.data(), sl.size(), sets, h));
    PpsSpec other;
    other.id = 9;
    EXPECT_FALSE(h264::ParseSliceHeader(slice(idr(), {}, other).data(), slice(idr(), {}, other).size(), sets, h));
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
            Bytes units;
            ASSERT_TRUE(ConvertStartCodesToLengths(f.data(), f.size(), units, nullptr)) << c.name;
            const FrameReading r = order.read(units.data(), units.size());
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
