// The audio decoders against the ffmpeg command line (A-law: every code;
// IMA ADPCM: a tone and a hostile fixture cut into frames, the decoder state
// carried from frame to frame), the queue formats by codec type, frame
// preparation and the status texts of error lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "VORudero/AudioPlayer.h"
#include "VORudero/G711.h"
#include "VORudero/ImaAdpcm.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under /tmp and deletes it with its contents when the test scope ends.
// Pass it by reference, as ffmpegIma does: a copy's destructor would delete the directory while
// the original still uses it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char t[] = "/tmp/vor-audio-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened yields an empty vector rather than an error, so callers check the
// size before they compare contents.
std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is closed on return, which flushes the bytes before ffmpeg opens the file.
void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// True only when the command exits with status 0. The arguments pass through a shell, hence the
// quotes callers put around paths.
bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + args).c_str()) == 0;
}

// Joins byte pairs low byte first, whatever the host's byte order; an odd last byte is dropped.
// For example 0x00 0x82 becomes 0x8200, which as int16_t is -32256.
std::vector<int16_t> samplesOf(const std::vector<uint8_t>& s16le) {
    std::vector<int16_t> s(s16le.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(s16le[2 * i] | (s16le[2 * i + 1] << 8));
    return s;
}

TEST(G711, EveryCodeEqualsTheFfmpegDecoding) {
    TempDir dir;
    std::vector<uint8_t> codes(256);
    // Each code sits at its own position, so the sample index in both decodings is the code
    // itself.
    for (int i = 0; i < 256; ++i) codes[i] = uint8_t(i);
    writeFile(dir.path / "codes.alaw", codes);
    ASSERT_TRUE(ffmpeg("-f alaw -ar 8000 -ac 1 -i '" + (dir.path / "codes.alaw").string() + "' -f s16le '" +
                       (dir.path / "codes.raw").string() + "'"));
    const std::vector<int16_t> expected = samplesOf(readFile(dir.path / "codes.raw"));
    // The loop below indexes expected up to 255, so a short ffmpeg result has to stop the test
    // here.
    ASSERT_EQ(expected.size(), 256u);
    std::vector<int16_t> got(256);
    EXPECT_EQ(G711ADecode(codes.data(), codes.size(), got.data()), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i], expected[i]) << "code 0x" << std::hex << i;
    // The documented examples.
    EXPECT_EQ(alaw2linear(0x55), -8);
    // A-law inverts the even bits with 0x55. 0xD5 becomes 0x80, the positive sign with the
    // smallest magnitude; 0x2A becomes 0x7F, the negative sign with the largest.
    EXPECT_EQ(alaw2linear(0xD5), 8);
    EXPECT_EQ(alaw2linear(0x2A), -32256);
    EXPECT_EQ(alaw2linear(0xAA), 32256);
}

// A KVAG file holds IMA ADPCM codes high nibble first after a 14-byte header,
// which the ffmpeg command line decodes with its adpcm_ima_ssi decoder.
std::vector<int16_t> ffmpegIma(const TempDir& dir, const std::vector<uint8_t>& codes) {
    std::vector<uint8_t> file = {'K', 'V', 'A', 'G'};
    // Appends the lowest byte first: 8000 (0x1F40) is stored as 40 1F 00 00.
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(uint8_t(v >> (8 * i)));
    };
    // Four tag bytes, two 32-bit fields and two single bytes make up the 14 bytes of header; the
    // first field is the length of the codes.
    le32(uint32_t(codes.size()));
    le32(8000);
    file.push_back(0);  // mono
    file.push_back(0);
    file.insert(file.end(), codes.begin(), codes.end());
    writeFile(dir.path / "in.kvag", file);
    const fs::path out = dir.path / "ima.raw";
    // A failed run returns no samples, which the caller's size assertion reports.
    if (!ffmpeg("-i '" + (dir.path / "in.kvag").string() + "' -c:a pcm_s16le -f s16le '" + out.string() + "'")) return {};
    return samplesOf(readFile(out));
}

// Decodes the codes in pieces of frameBytes with one state throughout, the last piece being
// shorter if need be. Resetting the state per piece would break the match with ffmpeg, which
// decodes the file as one run.
std::vector<int16_t> decodeInFrames(const std::vector<uint8_t>& codes, size_t frameBytes) {
    ImaAdpcmState state;  // zeroed once, then carried
    std::vector<int16_t> all;
    for (size_t at = 0; at < codes.size(); at += frameBytes) {
        const size_t n = std::min(frameBytes, codes.size() - at);
        // Each byte holds two 4-bit codes, and each code gives one sample.
        std::vector<int16_t> out(2 * n);
        EXPECT_EQ(ImaAdpcmDecode(codes.data() + at, n, out.data(), &state), 2 * n);
        EXPECT_GE(state.index, 0);
        EXPECT_LE(state.index, 88);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(ImaAdpcm, FramesWithCarriedStateEqualTheFfmpegDecoding) {
    TempDir dir;
    // A tone, and bytes that drive the predictor into both clamps and the index
    // to both ends of its range.
    std::vector<uint8_t> hostile;
    // A fixed seed makes the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 rng(15);
    for (int i = 0; i < 700; ++i) hostile.push_back(uint8_t(rng()));
    // Code 7 is the largest upward step and code 15 in the next run the largest downward one, and
    // both raise the index. Codes 0 and 8 lower it by one each: 200 zero bytes are 400 codes,
    // enough to go from 88 to 0.
    hostile.insert(hostile.end(), 300, 0x77);
    hostile.insert(hostile.end(), 300, 0xFF);
    hostile.insert(hostile.end(), 200, 0x00);
    hostile.insert(hostile.end(), 300, 0x88);
    for (int i = 0; i < 500; ++i) hostile.push_back(uint8_t(rng()));
    const struct {
        const char* name;
        std::vector<uint8_t> codes;
    } cases[] = {{"tone-440.ima", readFile(fs::path(VOR_FIXTURE_DIR) / "tone-440.ima")}, {"hostile", hostile}};
    for (const auto& c : cases) {
        // Also catches an unreadable fixture, whose empty contents would otherwise compare equal
        // to an empty decoding.
        ASSERT_GT(c.codes.size(), 1000u) << c.name;
        const std::vector<int16_t> expected = ffmpegIma(dir, c.codes);
        ASSERT_EQ(expected.size(), 2 * c.codes.size()) << c.name;
        // Frames of 1 byte carry the state across every byte boundary, while 4000 exceeds the 2300
        // hostile bytes and decodes them in one call.
        for (size_t frame : {256u, 160u, 1u, 4000u})
            EXPECT_TRUE(decodeInFrames(c.codes, frame) == expected) << c.name << " in frames of " << frame;
    }
}

TEST(ImaAdpcm, NibbleOrderMissingInputAndAStateOutOfRange) {
    // 0x12: code 1 first (index -1 -> 0, step 7: 7/8 + 7/4 = 1), then code 2 (+ 7/8 + 7/2 = 3 more).
    const uint8_t b = 0x12;
    int16_t out[2];
    ImaAdpcmState s;
    ASSERT_EQ(ImaAdpcmDecode(&b, 1, out, &s), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(s.predictor, 4);
    // Codes 1 and 2 both lower the index, which is held at 0, so the second code also used step 7.
    EXPECT_EQ(s.index, 0);

    EXPECT_EQ(ImaAdpcmDecode(nullptr, 1, out, &s), 0u);
    EXPECT_EQ(ImaAdpcmDecode(&b, 0, out, &s), 0u);
    EXPECT_EQ(ImaAdpcmDecode(&b, 1, nullptr, &s), 0u);

    // A state whose index lies outside the table is clamped, not used as an offset.
    for (int8_t bad : {int8_t(-128), int8_t(-1), int8_t(89), int8_t(127)}) {
        ImaAdpcmState t;
        t.index = bad;
        const uint8_t max = 0x77;
        ASSERT_EQ(ImaAdpcmDecode(&max, 1, out, &t), 2u);
        EXPECT_GE(t.index, 0);
        EXPECT_LE(t.index, 88);
        ImaAdpcmState clamped;
        // The reference starts at the nearest valid index: -128 and -1 go to 0, 89 and 127 to 88.
        // Equal samples show that the bad index was clamped before its first use.
        clamped.index = bad < 0 ? 0 : 88;
        int16_t ref[2];
        ImaAdpcmDecode(&max, 1, ref, &clamped);
        EXPECT_EQ(out[0], ref[0]) << int(bad);
        EXPECT_EQ(out[1], ref[1]) << int(bad);
    }
}

TEST(AudioFormat, QueueFormatAndOneSecondBuffersByCodecType) {
    using host::FourCC;
    // In each row the expected buffer is the rate times bytesPerFrame: 8000 * 2 = 16000, and 8000
    // * 21 = 168000.
    const struct {
        uint32_t codec;
        uint32_t id, flags;
        double rate;
        uint32_t bytesPerPacket, framesPerPacket, bytesPerFrame, bits, buffer;
    } cases[] = {
        // Type 10 is 16-bit mono linear PCM like the decoded kinds.
        {10, FourCC("lpcm"), 12, 8000, 2, 1, 2, 16, 16000},
        {11, FourCC("lpcm"), 12, 8000, 2, 1, 2, 16, 16000},
        {12, FourCC("samr"), 0, 8000, 21, 10, 21, 8, 168000},
        {13, FourCC("samr"), 0, 16000, 21, 10, 21, 16, 336000},
        {14, FourCC("aac "), 0, 16000, 21, 10, 21, 16, 336000},
        {15, FourCC("lpcm"), 12, 8000, 2, 1, 2, 16, 16000},
    };
    for (const auto& c : cases) {
        host::AudioStreamDescription f;
        ASSERT_TRUE(AudioStreamFormatForCodec(c.codec, &f)) << c.codec;
        EXPECT_EQ(f.formatID, c.id) << c.codec;
        EXPECT_EQ(f.formatFlags, c.flags) << c.codec;
        EXPECT_EQ(f.sampleRate, c.rate) << c.codec;
        EXPECT_EQ(f.bytesPerPacket, c.bytesPerPacket) << c.codec;
        EXPECT_EQ(f.framesPerPacket, c.framesPerPacket) << c.codec;
        EXPECT_EQ(f.bytesPerFrame, c.bytesPerFrame) << c.codec;
        EXPECT_EQ(f.channelsPerFrame, 1u) << c.codec;
        EXPECT_EQ(f.bitsPerChannel, c.bits) << c.codec;
        EXPECT_EQ(AudioBufferSize(f), c.buffer) << c.codec;
    }
    // 9 and 16 lie just outside the accepted range of 10 to 15.
    for (uint32_t other : {0u, 9u, 16u, 255u}) {
        // Zeroed first, so the formatID check can tell that a rejected type filled in no format.
        host::AudioStreamDescription f{};
        EXPECT_FALSE(AudioStreamFormatForCodec(other, &f)) << other;
        EXPECT_EQ(f.formatID, 0u);
    }
}

TEST(AudioFrame, PreparationDecodesByCodecType) {
    ImaAdpcmState ima;
    // A-law: 160 bytes give 320; over 2048 bytes decode whole as well.
    for (size_t n : {160u, 2048u, 2049u, 8000u}) {
        // 0xD5 decodes to 8, so a last sample of 8 shows that the payload was converted to its
        // very end.
        AudioFrame f{std::vector<uint8_t>(n, 0xD5), CODEC_G711A};
        PrepareAudioFrame(f, ima);
        ASSERT_EQ(f.payload.size(), 2 * n);
        int16_t last;
        std::memcpy(&last, f.payload.data() + 2 * n - 2, 2);
        EXPECT_EQ(last, 8) << n;
    }
    // IMA ADPCM: 256 bytes give 1024 (512 samples), and the state goes on.
    AudioFrame a{std::vector<uint8_t>(256, 0x77), CODEC_IMA_ADPCM};
    PrepareAudioFrame(a, ima);
    EXPECT_EQ(a.payload.size(), 1024u);
    // Code 7 only ever raises the predictor and the index, so both must have left zero if the
    // caller's state was updated.
    EXPECT_GT(ima.predictor, 0);
    EXPECT_GT(ima.index, 0);
    // Other types pass unchanged.
    for (uint32_t t : {10u, 12u, 13u, 14u}) {
        AudioFrame o{{1, 2, 3}, t};
        PrepareAudioFrame(o, ima);
        EXPECT_EQ(o.payload, (std::vector<uint8_t>{1, 2, 3})) << t;
    }
}

TEST(AudioStatus, TextOfAStatus) {
    EXPECT_EQ(AudioStatusText(host::kAudioErrUnsupportedFormat), "'fmt?'");
    EXPECT_EQ(AudioStatusText(-50), "-50");
    EXPECT_EQ(AudioStatusText(199999), "199999");
    EXPECT_EQ(AudioStatusText(-199999), "-199999");
    // Magnitudes from 200000 up switch to hexadecimal, negative ones as their 32-bit two's
    // complement.
    EXPECT_EQ(AudioStatusText(200000), "0x30d40");
    EXPECT_EQ(AudioStatusText(-200000), "0xfffcf2c0");
    // Bytes 1 to 4 are not printable characters, so this gives hexadecimal without a leading zero
    // instead of a quoted four-character code.
    EXPECT_EQ(AudioStatusText(int32_t(0x01020304)), "0x1020304");
}

}  // namespace
