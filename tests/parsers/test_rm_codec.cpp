// RM wire formats alone: the request blocks byte for byte, the client id and
// credential block, the reply readers, the control-message reader and the chunk
// reader of the protocol class under every split, the time-stamp rules, the
// model table and the configuration-block fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "VORudero/AllStreamParser/rm/Rm.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "tests/fakes/RmFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"

namespace {

// Gives bounded, typed reads over a block. On a freshly built temporary it works within one
// expression, because the block lives until that full expression ends.
kit::ByteReader reader(const rm::Block& b) { return kit::ByteReader(b.data(), b.size()); }

// Checks the half-open range from up to to. The ASSERT leaves only this helper at the first
// nonzero byte, so the calling test goes on with its remaining checks.
void expectZeroFrom(const rm::Block& b, size_t from, size_t to = rm::kBlockSize) {
    for (size_t i = from; i < to; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
}

// Sets the channel and stream type that the media reader filters and times by. The three texts are
// locals that end with this call, so no test may rely on the parser still pointing into them.
void prepare(RmParser& p, int channel, int streamType) {
    char host[] = "127.0.0.1", user[] = "admin", pw[] = "pw";
    p.Prepare(host, 1, user, pw, channel, streamType);
}

// A request opens with a 20-byte head: bytes 4 to 7 hold the command and bytes 16 to 19 the total
// length, both big-endian. The length counts the head itself, so a media login with 20 bytes of
// fields and 64 of credentials says 104.
TEST(RmWire, LoginAndMediaLoginBlocks) {
    const rm::ClientId id = rm::PreparedClientId(rm::MakeClientId(0xa1b2c3d4));
    const rm::Credentials cred = rm::BuildCredentials("admin", "secret");
    const rm::Block login = rm::BuildLogin(25, cred, id);
    EXPECT_EQ(kit::Bytes(login.begin(), login.begin() + 20),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 0x30, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 164}));
    auto l = reader(login);
    // The name and password fields are 32 bytes each, at 20 and 52, and the 16-byte id follows at
    // 84. The two flag bytes then end at 102, although the length sent is 164; the rest is zero.
    EXPECT_EQ(l.text(20, 32), "admin");
    EXPECT_EQ(l.text(52, 32), "secret");
    EXPECT_EQ(l.slice(84, 16), kit::Bytes(id.begin(), id.end()));
    EXPECT_EQ(l.u8(100), 1);
    EXPECT_EQ(l.u8(101), 1);
    expectZeroFrom(login, 102);

    // The media login alone carries its sequence number big-endian.
    const rm::Block media = rm::BuildMediaLogin(26, 5, 0, cred);
    EXPECT_EQ(kit::Bytes(media.begin(), media.begin() + 20),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0, 104}));
    auto m = reader(media);
    EXPECT_EQ(m.be32(20), 1u);
    EXPECT_EQ(m.be32(24), 16u);
    // Channels travel as a bit mask, not as a number: channel 5 is sent as 32. The media login
    // writes it big-endian, while playback, search and PTZ blocks write theirs little-endian.
    EXPECT_EQ(m.be32(28), 1u << 5);
    EXPECT_EQ(m.be32(32), 0u);
    EXPECT_EQ(m.be32(36), 1u);  // main stream
    EXPECT_EQ(m.slice(40, 64), kit::Bytes(cred.begin(), cred.end()));
    expectZeroFrom(media, 104);
    // The stream field is inverted against the stream type: type 0 and type -1 send 1, and type 1
    // sends 0.
    EXPECT_EQ(reader(rm::BuildMediaLogin(1, 0, 1, cred)).be32(36), 0u);
    EXPECT_EQ(reader(rm::BuildMediaLogin(1, 0, -1, cred)).be32(36), 1u);
    // Channel 31 is the last one with a bit. Shifting a 32-bit value by 32 is undefined in C++, so
    // channel 32 needs its own check to come out as an empty mask.
    EXPECT_EQ(reader(rm::BuildMediaLogin(1, 31, 0, cred)).be32(28), 0x80000000u);
    EXPECT_EQ(reader(rm::BuildMediaLogin(1, 32, 0, cred)).be32(28), 0u);  // no such channel bit
}

// The id is made in two steps and only the prepared form is sent in these blocks. The seed
// 0x11223344 first sits little-endian in bytes 8 to 11; preparing clears the bytes before it and
// turns 0x44, 0x33 into 0x31, 0, while the upper half, 0x22, 0x11, stays.
TEST(RmWire, ClientIdAndCredentialBounds) {
    const rm::ClientId made = rm::MakeClientId(0x11223344);
    EXPECT_EQ(kit::Bytes(made.begin(), made.end()),
              (kit::Bytes{1, 0, 0, 0, 2, 0, 3, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
    const rm::ClientId prepared = rm::PreparedClientId(made);
    EXPECT_EQ(kit::Bytes(prepared.begin(), prepared.end()),
              (kit::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0, 0x22, 0x11, 0, 0, 0, 0}));

    // Overlong values stay inside their halves, each a terminated text.
    const rm::Credentials c = rm::BuildCredentials(std::string(40, 'u'), std::string(70, 'p'));
    // Each half is 32 bytes, so 40 letters are cut to 31 and byte 31 remains the terminator. The
    // password's 31 letters fill bytes 32 to 62, with its terminator at 63.
    EXPECT_EQ(std::string(c.begin(), c.begin() + 31), std::string(31, 'u'));
    EXPECT_EQ(c[31], 0);
    EXPECT_EQ(std::string(c.begin() + 32, c.begin() + 63), std::string(31, 'p'));
    EXPECT_EQ(c[63], 0);
}

// Play, pause and seek share one layout: the action in byte 21, the client id at 24, the channel
// mask at 40, then the start and end times in 8 bytes each. A time is year, month, day, 0, hour,
// minute, second, 0.
TEST(RmWire, PlayControlBlock) {
    VideoFileInfo f{};
    f.Channel = 3;
    f.StartTime = TimeInfo{2013, 5, 7, 8, 30, 15, 0};
    f.EndTime = TimeInfo{2013, 5, 8, 9, 45, 59, 0};
    const rm::ClientId id = rm::PreparedClientId(rm::MakeClientId(0xdeadbeef));
    // Only the time of day of a seek target is used. The date comes from the file's start, so
    // 0/0/0 10:15:00 is sent as 13, 5, 7, 0, 10, 15, 0, 0.
    const TimeInfo target{0, 0, 0, 10, 15, 0, 0};
    const rm::Block seek = rm::BuildPlayControl(40, rm::kSeek, id, f, &target);
    EXPECT_EQ(kit::Bytes(seek.begin(), seek.begin() + 20),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 0x34, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 60}));
    EXPECT_EQ(seek[20], 1);
    EXPECT_EQ(seek[21], 2);
    EXPECT_EQ(kit::Bytes(seek.begin() + 24, seek.begin() + 40), kit::Bytes(id.begin(), id.end()));
    EXPECT_EQ(reader(seek).le32(40), 1u << 3);
    EXPECT_EQ(kit::Bytes(seek.begin() + 44, seek.begin() + 60),
              (kit::Bytes{13, 5, 7, 0, 10, 15, 0, 0, 13, 5, 8, 0, 9, 45, 59, 0}));
    expectZeroFrom(seek, 60);

    const rm::Block play = rm::BuildPlayControl(41, rm::kPlay, id, f);
    EXPECT_EQ(play[21], 0);
    EXPECT_EQ(kit::Bytes(play.begin() + 48, play.begin() + 51), (kit::Bytes{8, 30, 15}));  // the file's start
    const rm::Block pause = rm::BuildPlayControl(42, rm::kPause, id, f, &target);
    EXPECT_EQ(pause[21], 1);
    EXPECT_EQ(pause[48], 8);  // only a seek takes the target

    f.StartTime.year = 1999;  // not after 2000: the year's low byte
    f.EndTime.year = 2000;
    const rm::Block old = rm::BuildPlayControl(43, rm::kPlay, id, f);
    // 2013 is sent as 13, but years up to 2000 are not reduced first: 1999 gives 207 and 2000
    // gives 208. Byte 44 is the start year and byte 52 the end year.
    EXPECT_EQ(old[44], 1999 & 0xff);
    EXPECT_EQ(old[52], 2000 & 0xff);
}

// A search names one day. The start gives the date and the first time, and the end gives only its
// time of day, so 2014-6-8 appears nowhere in the block and 23:58:59 follows directly after
// 1:02:03.
TEST(RmWire, SearchBlock) {
    const TimeInfo start{2013, 5, 7, 1, 2, 3, 0}, end{2014, 6, 8, 23, 58, 59, 0};
    const rm::Block b = rm::BuildSearch(30, start, end, 2, 5);
    EXPECT_EQ(kit::Bytes(b.begin(), b.begin() + 20),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 9, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40}));
    // This field is the record kind, not the channel: type 5 gives 2 here. The channel mask comes
    // next, with channel 2 sent as 4.
    EXPECT_EQ(reader(b).le32(20), 2u);
    EXPECT_EQ(reader(b).le32(24), 4u);
    EXPECT_EQ(kit::Bytes(b.begin() + 28, b.begin() + 40), (kit::Bytes{13, 5, 7, 1, 2, 3, 23, 58, 59, 0, 0, 0}));
    expectZeroFrom(b, 40);
    // Types 1 and 5 share kind 2 and type 2 has kind 1. The others tried, 0 and 3 among them, fall
    // to kind 3.
    const std::pair<int, uint32_t> kinds[] = {{1, 2}, {5, 2}, {2, 1}, {4, 3}, {0, 3}, {3, 3}};
    for (auto [type, kind] : kinds) EXPECT_EQ(reader(rm::BuildSearch(1, start, end, 0, type)).le32(20), kind) << type;
    // Here 2000 gives 0, unlike in a play control block, where the same year gives 208. The two
    // builders do not share one year rule.
    EXPECT_EQ(rm::BuildSearch(1, TimeInfo{2000, 1, 1, 0, 0, 0, 0}, end, 0, 1)[28], 0);
}

TEST(RmWire, PtzBlocksAndCodes) {
    const std::pair<int, int32_t> table[] = {{0, 20}, {5, 8},   {6, 7},  {7, 9},   {8, 10},   {9, 1},    {10, 2},
                                             {11, 3}, {12, 4},  {13, 5}, {14, 6},  {15, 16},  {16, 14},  {17, -1},
                                             {18, 21}, {20, -1}, {128, -1}, {129, -1}, {130, -1}, {-1, -1}};
    // A code of -1 is a valid entry of the table, so callers must look at found and not at the
    // code to learn whether a command is known. Command 19 is the unknown one and gives code 0.
    for (auto [cmd, code] : table) {
        // Starts as the opposite of the expected result, here and for command 19 below, so a
        // PtzCode that leaves the flag alone fails the test.
        bool found = false;
        EXPECT_EQ(rm::PtzCode(cmd, &found), code) << cmd;
        EXPECT_TRUE(found);
    }
    bool found = true;
    EXPECT_EQ(rm::PtzCode(19, &found), 0);
    EXPECT_FALSE(found);

    // Sequence 25, command 9, data 77, channel 2. The command is translated by PtzCode, so 9 is
    // sent as 1, and the channel becomes mask 4.
    const rm::Block up = rm::BuildPtzStart(25, 9, 77, 2);
    EXPECT_EQ(kit::Bytes(up.begin(), up.begin() + 20),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 0x18, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 52}));
    EXPECT_EQ(reader(up).le32(20), 4u);
    EXPECT_EQ(reader(up).le32(24), 1u);
    EXPECT_EQ(reader(up).le32(28), 0u);  // data only for command 16
    expectZeroFrom(up, 32);
    EXPECT_EQ(reader(rm::BuildPtzStart(1, 16, 77, 0)).le32(28), 77u);
    // Code -1 is written as its 32-bit two's complement pattern, hence all ones.
    EXPECT_EQ(reader(rm::BuildPtzStart(1, 17, 0, 0)).le32(24), 0xffffffffu);

    // Command 15 is the long form: 180 more bytes follow the usual 52, which makes the length 232.
    // That extra size is itself sent big-endian at 32, while the fields around it are
    // little-endian.
    const rm::Block preset = rm::BuildPtzStart(26, 15, 3, 0);
    auto p = reader(preset);
    EXPECT_EQ(p.be32(16), 232u);
    EXPECT_EQ(p.le32(24), 16u);
    EXPECT_EQ(p.be32(32), 180u);
    expectZeroFrom(preset, 36, 52);
    EXPECT_EQ(p.le32(52), 1u);
    EXPECT_EQ(p.slice(56, 16), kit::Bytes(16, 0xff));
    EXPECT_EQ(p.slice(72, 128), kit::Bytes(128, 0x01));
    // The filled part ends at 200, so the last 32 bytes of the declared 232 are zero as well.
    expectZeroFrom(preset, 200);

    const rm::Block stop = rm::BuildPtzStop(27, 1);
    EXPECT_EQ(reader(stop).be32(16), 52u);
    EXPECT_EQ(reader(stop).le32(20), 2u);
    // A stop has its own code, 20, the same one that PtzCode gives for command 0, and carries no
    // data.
    EXPECT_EQ(reader(stop).le32(24), 20u);
    expectZeroFrom(stop, 28);
    // Owed by a move and numbered when the stop sends it: the same block.
    EXPECT_EQ(rm::Numbered(rm::BuildPtzStop(0, 1), 27), stop);
}

// Covers the model query with its reply and the two configuration requests. A reply is matched to
// its query by comparing the 20-byte head, so the query block must be kept until the answer has
// been read.
TEST(RmWire, ModelQueryAndConfigBlocks) {
    const rm::Block q = rm::BuildModelQuery(25);
    EXPECT_EQ(kit::Bytes(q.begin(), q.begin() + 32),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 10, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    kit::Bytes reply(q.begin(), q.begin() + 20);
    kit::ByteWriter tail;
    // The model is the low half of the last big-endian word: 0xabcd0854 gives 0x0854 and the upper
    // half is ignored. Head and tail make 28 bytes, the least ReadModel needs.
    tail.le32(0).be32(0xabcd0854);
    reply.insert(reply.end(), tail.data().begin(), tail.data().end());
    EXPECT_EQ(rm::ReadModel(reply, q), 0x0854);
    // Turns the repeated sequence number from 25 into 24, as a late reply to another request would
    // have it.
    reply[8] ^= 1;  // the head must repeat the request's
    EXPECT_EQ(rm::ReadModel(reply, q), -1);
    // Byte 27, the last one of the model, is missing, so the result is -1 and not half a number.
    EXPECT_EQ(rm::ReadModel(kit::Bytes(q.begin(), q.begin() + 27), q), -1);

    const std::pair<int, int> models[] = {{0x0859, 8}, {0x0963, 8}, {0x0858, 4}, {0x9602, 4}, {0x0852, 4},
                                          {0x0853, 8}, {0x0854, 16}, {0x0855, 16}, {0x0882, 4}, {0x0883, 8},
                                          {0x0884, 16}, {0x0856, 0}, {0, 0}};
    // An unknown model gives 0 channels, which a caller has to tell apart from a real count.
    for (auto [model, channels] : models) EXPECT_EQ(rm::ChannelsForModel(model), channels) << std::hex << model;

    // Reading needs no fields, so its length is the bare head of 20. Writing adds 16 bytes of
    // text, 4 zero bytes and the size of the block to come, which makes 44.
    const rm::Block read = rm::BuildReadConfig(30);
    EXPECT_EQ(reader(read).be32(4), 14u);
    EXPECT_EQ(reader(read).be32(16), 20u);
    expectZeroFrom(read, 20);
    const kit::Bytes text = kit::ByteWriter().fixedText("CFG-TEXT-IS-LONGER-THAN-16", 20);
    const rm::Block write = rm::BuildWriteConfig(31, text, 40448);
    EXPECT_EQ(reader(write).be32(4), 15u);
    EXPECT_EQ(reader(write).be32(16), 44u);
    // The text field is cut at 16 bytes and has no room for a terminator when it is full.
    EXPECT_EQ(std::string(write.begin() + 20, write.begin() + 36), "CFG-TEXT-IS-LONG");
    expectZeroFrom(write, 36, 40);
    EXPECT_EQ(reader(write).le32(40), 40448u);
    expectZeroFrom(write, 44);
}

// The short replies are two little-endian words, and both are checked where a reply has both. A
// reply that is too short counts as a refusal even when the part that came is right, as in the
// 4-byte media login reply.
TEST(RmReplies, FixedRepliesAndSearchHead) {
    auto w = [](uint32_t a, uint32_t b) { return kit::Bytes(kit::ByteWriter().le32(a).le32(b)); };
    for (uint32_t code : {9u, 10u, 11u}) EXPECT_TRUE(rm::LoginAccepted(w(8, code)));
    for (uint32_t code : {0u, 8u, 12u}) EXPECT_FALSE(rm::LoginAccepted(w(8, code)));
    EXPECT_TRUE(rm::MediaLoginAccepted(w(16, 0)));
    EXPECT_FALSE(rm::MediaLoginAccepted(w(16, 1)));
    EXPECT_FALSE(rm::MediaLoginAccepted(kit::Bytes{16, 0, 0, 0}));
    EXPECT_TRUE(rm::PlayControlAccepted(w(1, 0)));
    EXPECT_FALSE(rm::PlayControlAccepted(w(0, 0)));
    EXPECT_FALSE(rm::PlayControlAccepted(w(1, 1)));

    // The total counts the 8 bytes of the head, so the list itself may be 0 to 204800 bytes.
    // Totals below 8 must be refused before 8 is taken off, since 7 - 8 in unsigned arithmetic
    // would wrap to a huge size.
    struct Case {
        uint32_t total, status;
        bool ok;
    } cases[] = {{8 + 296, 0, true}, {8, 0, true},    {0, 0, false},        {7, 0, false},
                 {8 + 296, 1, false}, {8 + 204800, 0, true}, {8 + 204801, 0, false}, {0xffffffff, 0, false}};
    for (const Case& c : cases) {
        rm::SearchHead h;
        EXPECT_EQ(rm::ReadSearchHead(w(c.total, c.status), 204800, &h), c.ok) << c.total << " " << c.status;
    }
    // Mask 5 has bits 0 and 2, so the answer is 2. An empty mask gives back the second argument,
    // and bit 31 counts here, though it does not for alarms.
    EXPECT_EQ(rm::HighestChannel(0x5, 9), 2);
    EXPECT_EQ(rm::HighestChannel(0x80000000u, 9), 31);
    EXPECT_EQ(rm::HighestChannel(0, 9), 9);
}

// ---- control messages ----

TEST(RmMessages, AlarmMasksAndCodes) {
    // An alarm is raised for each channel whose bit is set in both masks: 0x5 with 0x4 gives
    // channel 2 alone, and 0x1 with 0x2 gives none. Code 9 has no type of its own but still yields
    // an alarm, of type 0.
    struct Case {
        uint32_t code, mask1, mask2;
        std::vector<int> channels;
        int16_t type;
    } cases[] = {
        {36, 0x5, 0x4, {2}, ALARM_MOTION},       {36, 0x5, 0x5, {0, 2}, ALARM_MOTION},
        {9, 0x1, 0x1, {0}, 0},                   {4, 0x8, 0x8, {3}, ALARM_VIDEO_LOSS},
        {7, 0x2, 0x3, {1}, ALARM_IO_INPUT},      {14, 0x1, 0x1, {0}, ALARM_DISK_FULL},
        {36, 0xC0000000u, 0xC0000000u, {30}, ALARM_MOTION},  // bit 31 is never a channel
        {36, 0x1, 0x2, {}, ALARM_MOTION},
    };
    for (const Case& c : cases) {
        const auto alarms = rm::AlarmsOf(fakes::RmAlarmRecord(c.code, c.mask1, c.mask2, -3, 12, 31, 23, 59, 58));
        ASSERT_EQ(alarms.size(), c.channels.size()) << c.code;
        for (size_t i = 0; i < alarms.size(); ++i) {
            EXPECT_EQ(alarms[i].Channel, c.channels[i]);
            EXPECT_EQ(alarms[i].nAlarmType, c.type);
            EXPECT_EQ(alarms[i].AlarmTime.year, -3);  // copied as a signed byte
            EXPECT_EQ(alarms[i].AlarmTime.month, 12);
            EXPECT_EQ(alarms[i].AlarmTime.day, 31);
            EXPECT_EQ(alarms[i].AlarmTime.hour, 23);
            EXPECT_EQ(alarms[i].AlarmTime.minute, 59);
            EXPECT_EQ(alarms[i].AlarmTime.second, 58);
        }
    }
}

// Copies each record before asking for the next, so the result does not depend on how long a
// returned pointer stays valid.
std::vector<AlarmInfo> drainAlarms(RmParser& p) {
    std::vector<AlarmInfo> out;
    while (AlarmInfo* a = p.GetNextAlarm()) out.push_back(*a);
    return out;
}

// The same bytes must give the same alarms however the reads cut them. Masks 0x5 and 0x5 yield
// channels 0 and 2, and 0x8 with 0xff yields channel 3. The broken word HEARTBEA directly before
// the alarm message must not swallow it.
TEST(RmMessages, StreamUnderEverySplit) {
    vor::SetLogLevel(vor::LogLevel::Error);
    // Garbage, a status, a heartbeat, an alarm message with two records (three
    // alarms), then a status that waits for 72 bytes after its marker.
    const kit::Bytes alarm = fakes::RmAlarmMessage({fakes::RmAlarmRecord(36, 0x5, 0x5), fakes::RmAlarmRecord(4, 0x8, 0xff)});
    const kit::Bytes stream = kit::Coalesce({kit::Bytes(30, 'x'), fakes::RmDevStatus(), fakes::RmHeartbeat(),
                                             kit::ToBytes("HEARTBEA"), alarm, fakes::RmDevStatus()});
    for (const auto& split : kit::AllSplits(stream.size(), 4)) {
        // A new parser for each split, as the waiting status at the end would otherwise lead into
        // the next round.
        RmParser p;
        for (const auto& piece : split.split(stream)) p.InputMessages(piece.data(), piece.size());
        const auto alarms = drainAlarms(p);
        ASSERT_EQ(alarms.size(), 3u) << split.name();
        EXPECT_EQ(alarms[0].Channel, 0);
        EXPECT_EQ(alarms[1].Channel, 2);
        EXPECT_EQ(alarms[2].Channel, 3);
        EXPECT_EQ(alarms[2].nAlarmType, ALARM_VIDEO_LOSS);
        // The last status has only 24 bytes after its marker: it waits.
        EXPECT_EQ(p.MessageFill(), 24u) << split.name();
    }
}

// The status comes with 24 bytes from its marker and 47 more make 71, one short of the 72 it waits
// for. The 72nd byte is already the first of the alarm message, so the status must go without
// taking the alarm with it.
TEST(RmMessages, ShortStatusWaitsThenGoes) {
    RmParser p;
    const kit::Bytes status = fakes::RmDevStatus();
    p.InputMessages(status.data(), status.size());
    EXPECT_EQ(p.MessageFill(), 24u);
    const kit::Bytes more = kit::Coalesce({kit::Bytes(47, 'y'), fakes::RmAlarmMessage({fakes::RmAlarmRecord(36, 1, 1)})});
    p.InputMessages(more.data(), 47);  // 71 bytes from the marker: still waiting
    EXPECT_EQ(p.MessageFill(), 71u);
    p.InputMessages(more.data() + 47, more.size() - 47);
    EXPECT_EQ(drainAlarms(p).size(), 1u);
    EXPECT_EQ(p.MessageFill(), 0u);
}

TEST(RmMessages, BufferStaysBounded) {
    RmParser p;
    // Data without a marker keeps only what may still begin one.
    const kit::Bytes noise(3 * RmParser::kBufferSize, 'z');
    // Feeds three buffers' worth in reads of 10,240 bytes, so the parser has to trim between reads
    // and not only once at the end.
    for (size_t at = 0; at < noise.size(); at += 10240)
        p.InputMessages(noise.data() + at, std::min<size_t>(10240, noise.size() - at));
    EXPECT_LE(p.MessageFill(), 9u);
    // A marker split over two reads survives the trimming.
    const kit::Bytes hb = fakes::RmHeartbeat();
    p.InputMessages(hb.data(), 5);
    p.InputMessages(hb.data() + 5, hb.size() - 5);
    EXPECT_EQ(p.MessageFill(), 0u);
    // A payload length that can never fit drops that message; what follows is read.
    kit::Bytes huge = fakes::RmAlarmMessage({fakes::RmAlarmRecord(36, 1, 1)});
    // Sets the little-endian payload length at 36 to 0x7fffffff.
    huge[36] = 0xff;
    huge[37] = 0xff;
    huge[38] = 0xff;
    huge[39] = 0x7f;
    const kit::Bytes next = fakes::RmAlarmMessage({fakes::RmAlarmRecord(36, 2, 2)});
    const kit::Bytes both = kit::Coalesce({huge, next});
    p.InputMessages(both.data(), both.size());
    const auto alarms = drainAlarms(p);
    ASSERT_EQ(alarms.size(), 1u);
    // Channel 1 comes from mask 2 of the second message. The dropped message would have given
    // channel 0, so this shows which of the two was read.
    EXPECT_EQ(alarms[0].Channel, 1);
}

// ---- media chunks ----

kit::Bytes ext(int8_t y, int8_t mo, int8_t d, int8_t h, int8_t mi, int8_t s, size_t pad = 0) {
    // The extension is six signed bytes, year to second, with optional zero padding behind them.
    kit::ByteWriter w;
    for (int8_t v : {y, mo, d, h, mi, s}) w.u8(static_cast<uint8_t>(v));
    return w.zeros(pad);
}

// The bytes step by 31 from the seed, modulo 256, so seed 1 starts 1, 32, 63. Different seeds make
// a mixed-up, shifted or cut payload visible in a comparison.
kit::Bytes payload(size_t n, uint8_t seed) {
    kit::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// The returned frames are plain copies whose pContent still points to memory of the parser.
// Content to be compared later must be taken through payloads, which is filled while each frame is
// current. New payloads are appended, so a reused vector has to be cleared first.
std::vector<FrameInfo> drainFrames(RmParser& p, std::vector<kit::Bytes>* payloads = nullptr) {
    std::vector<FrameInfo> out;
    while (FrameInfo* f = p.GetNextFrame()) {
        out.push_back(*f);
        if (payloads) payloads->emplace_back(f->pContent, f->pContent + f->nLength);
    }
    return out;
}

TEST(RmChunks, FramesUnderEverySplit) {
    vor::SetLogLevel(vor::LogLevel::Error);
    // Channel 1: its own chunks between another channel's, audio and garbage.
    const kit::Bytes a = payload(300, 1), b = payload(120, 2), c = payload(0, 3);
    // The parser is set to channel 1, so the chunks of channels 0 and 2 and the audio piece must
    // be passed over without losing the place. The last chunk of channel 1 has no payload and
    // still counts as a frame.
    const kit::Bytes stream = kit::Coalesce({
        kit::Bytes(13, 0x11),
        fakes::RmChunk(1, true, a, 12345670000ull, ext(13, 5, 7, 10, 20, 30, 4)),
        fakes::RmChunk(0, false, payload(50, 9), 1),  // channel 0: garbage here
        kit::ToBytes("03wb"), kit::Bytes(20, 0xd5),
        fakes::RmChunk(1, false, b, 12349990000ull),
        fakes::RmChunk(2, true, payload(40, 8), 1),
        fakes::RmChunk(1, false, c, 12350000000ull),
    });
    for (const auto& split : kit::AllSplits(stream.size(), 4)) {
        RmParser p;
        prepare(p, 1, 0);
        for (const auto& piece : split.split(stream)) p.InputMedia(piece.data(), piece.size());
        std::vector<kit::Bytes> got;
        const auto frames = drainFrames(p, &got);
        ASSERT_EQ(frames.size(), 3u) << split.name();
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], b);
        EXPECT_EQ(got[2], c);
        EXPECT_EQ(frames[0].nFrameType, 1u);  // "1dc" is the key frame
        EXPECT_EQ(frames[1].nFrameType, 0u);
        // The extension gives 10:20:30, which is 37,230,000 ms into the day. The chunk's own stamp
        // adds only its milliseconds: 12345670000 / 10000 = 1234567, and modulo 1000 that is 567.
        EXPECT_EQ(frames[0].nTimeStamp, 37230567u);
        EXPECT_EQ(frames[1].nTimeStamp, 37230999u);  // the base stays, only the millisecond moves
        // 12350000000 / 10000 = 1235000, whose millisecond part is 0. The stamp therefore falls
        // behind the frame before it, as the base moves only with a new extension.
        EXPECT_EQ(frames[2].nTimeStamp, 37230000u);
        for (const FrameInfo& f : frames) {
            EXPECT_EQ(f.nCodecType, CODEC_H264);
            EXPECT_EQ(f.nFrameRate, 0u);
            EXPECT_EQ(f.nWidth, 0);
        }
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        EXPECT_EQ(p.GetNextAudioFrame(), nullptr);
    }
}

TEST(RmChunks, TimeStampRulesAndKeyMarks) {
    // Each case uses its own parser, since the time base carries over between chunks. Channel 10
    // is written as the character ten after '0', which is ':'. The sub stream ignores the
    // extension and keeps the low 32 bits. With three extension bytes the base stays 0, so 30000
    // gives 3.
    struct Case {
        const char* name;
        int channel, streamType;
        kit::Bytes chunk;
        size_t frames;
        uint32_t type, stamp;
    } cases[] = {
        {"key, 5000 bytes", 0, 0, fakes::RmChunk(0, true, payload(5000, 4), 0), 1, 1, 0},
        {"not key", 0, 0, fakes::RmChunk(0, false, payload(5000, 4), 0), 1, 0, 0},
        {"main stream, time example", 0, 0, fakes::RmChunk(0, false, payload(8, 4), 12345670000ull, ext(13, 5, 7, 10, 20, 30)), 1, 0, 37230567},
        {"sub stream: low 32 bits", 0, 1, fakes::RmChunk(0, false, payload(8, 4), 0x123456789ull, ext(13, 5, 7, 10, 20, 30)), 1, 0, 0x23456789},
        {"channel 1 skips 00dcH264", 1, 0, fakes::RmChunk(0, true, payload(8, 4), 0), 0, 0, 0},
        {"channel 10 has ':' first", 10, 0, fakes::RmChunk(10, true, payload(8, 4), 0), 1, 1, 0},
        {"short extension leaves the base", 0, 0, fakes::RmChunk(0, false, payload(8, 4), 30000, kit::Bytes{1, 2, 3}), 1, 0, 3},
    };
    for (const Case& c : cases) {
        RmParser p;
        prepare(p, c.channel, c.streamType);
        p.InputMedia(c.chunk.data(), c.chunk.size());
        const auto frames = drainFrames(p);
        ASSERT_EQ(frames.size(), c.frames) << c.name;
        if (c.frames == 0) continue;
        EXPECT_EQ(frames[0].nFrameType, c.type) << c.name;
        EXPECT_EQ(frames[0].nTimeStamp, c.stamp) << c.name;
    }
}

TEST(RmChunks, FramesCountedAndAPauseKept) {
    RmParser p;
    prepare(p, 0, 0);
    const kit::Bytes two = kit::Coalesce({fakes::RmChunk(0, true, payload(20, 1), 0), fakes::RmChunk(0, false, payload(20, 2), 0)});
    // InputMedia returns the frames completed by this call, not those queued. The first 74 bytes
    // finish one chunk, and the call below finishes the second and again returns 1.
    EXPECT_EQ(p.InputMedia(two.data(), 74), 1u);  // one chunk and part of the next
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    // Chunks still on their way when a playback pauses leave it paused.
    p.SetStatus(Statue_PAUSE);
    EXPECT_EQ(p.InputMedia(two.data() + 74, two.size() - 74), 1u);
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    EXPECT_EQ(drainFrames(p).size(), 2u);
}

TEST(RmChunks, FalseSizesAndNoiseStayBounded) {
    RmParser p;
    prepare(p, 0, 0);
    // A head claiming more than the buffer can hold is no chunk: the next is read.
    kit::Bytes bad = fakes::RmChunk(0, true, payload(10, 1), 0);
    // Sets the little-endian size at 8 to 0x7fffffff.
    bad[8] = 0xff;
    bad[9] = 0xff;
    bad[10] = 0xff;
    bad[11] = 0x7f;
    const kit::Bytes good = fakes::RmChunk(0, true, payload(10, 2), 0);
    const kit::Bytes both = kit::Coalesce({bad, good});
    p.InputMedia(both.data(), both.size());
    std::vector<kit::Bytes> got;
    ASSERT_EQ(drainFrames(p, &got).size(), 1u);
    // Seed 2 belongs to the good chunk, so the frame did not come from the one with the false
    // size.
    EXPECT_EQ(got[0], payload(10, 2));
    // Noise without an id keeps at most the bytes that may begin one.
    const kit::Bytes noise(RmParser::kBufferSize + 4096, 'n');
    for (size_t at = 0; at < noise.size(); at += 10240)
        p.InputMedia(noise.data() + at, std::min<size_t>(10240, noise.size() - at));
    // An id such as 00dcH264 has eight characters, so at most seven bytes can be the start of one
    // still to come.
    EXPECT_LE(p.MediaFill(), 7u);
    // A chunk as large as the buffer allows still comes through whole, in reads of 10,240 bytes.
    const kit::Bytes big = fakes::RmChunk(0, false, payload(RmParser::kBufferSize - 24, 5), 0);
    // The few noise bytes still held must make way, or a chunk of this size would not fit behind
    // them.
    for (size_t at = 0; at < big.size(); at += 10240) p.InputMedia(big.data() + at, std::min<size_t>(10240, big.size() - at));
    got.clear();
    ASSERT_EQ(drainFrames(p, &got).size(), 1u);
    EXPECT_EQ(got[0].size(), RmParser::kBufferSize - 24);
}

// ---- configuration block ----

TEST(RmConfig, ChannelFieldsRead) {
    kit::Bytes block(14000, 0);
    const int ch = 3;
    // Level bytes 0 and 1 read as 6 and 4 and the others tried as 3; main format bytes 0 and 1 as
    // 5 and 4. The sub format is 1 only for 1, otherwise 3. A sub rate of 0 or above 25 reads as
    // 25, while the main rate is taken as it is.
    struct Case {
        uint8_t mainFirst, mainSecond, mainThird;
        uint32_t subFirst;
        uint8_t subSecond, subThird;
        int32_t eMainFirst, eMainSecond, eMainThird, eSubFirst, eSubSecond, eSubThird;
    } cases[] = {
        {0, 0, 25, 0, 0, 0, 6, 5, 25, 6, 3, 25},
        {1, 1, 30, 1, 1, 12, 4, 4, 25, 4, 1, 12},
        {2, 2, 7, 2, 2, 26, 3, 3, 7, 3, 3, 25},
        {9, 9, 0, 0x100, 5, 25, 3, 3, 0, 3, 3, 25},
    };
    for (const Case& c : cases) {
        block[148 + ch] = c.mainFirst;
        block[196 + ch] = c.mainSecond;
        block[164 + ch] = c.mainThird;
        // The sub level is a 32-bit little-endian field, 4 bytes per channel, so channel 3 starts
        // at 13508. The value 0x100 must read as level 3; a reader taking only the low byte would
        // see 0 and give 6.
        for (int k = 0; k < 4; ++k) block[13496 + 4 * ch + k] = static_cast<uint8_t>(c.subFirst >> (8 * k));
        block[13464 + ch] = c.subSecond;
        block[13480 + ch] = c.subThird;
        block[5362] = 0x5a;
        std::memcpy(block.data() + 3612 + 20 * ch, "gate-camera-twenty!!", 20);  // no terminator in the slot
        const _ChannelInfoSetting s = rm::ReadChannelSetting(block, ch);
        EXPECT_EQ(s.nChannel, ch);
        EXPECT_STREQ(s.szName, "gate-camera-twenty!!");
        EXPECT_EQ(s.stMain.nLevel, c.eMainFirst);
        EXPECT_EQ(s.stMain.nFormat, c.eMainSecond);
        EXPECT_EQ(s.stMain.nFrameRate, c.eMainThird);
        EXPECT_EQ(s.stSub.nLevel, c.eSubFirst);
        EXPECT_EQ(s.stSub.nFormat, c.eSubSecond);
        EXPECT_EQ(s.stSub.nFrameRate, c.eSubThird);
        // Byte 5362 is one setting for the whole device, so both streams of a channel get it.
        EXPECT_EQ(s.stMain.byVideoSystem, 0x5a);
        EXPECT_EQ(s.stSub.byVideoSystem, 0x5a);
        EXPECT_EQ(kit::Bytes(s.stMain.abyOption1, s.stMain.abyOption1 + 6), (kit::Bytes{0, 0, 1, 1, 0, 1}));
        EXPECT_EQ(kit::Bytes(s.stMain.abyOption2, s.stMain.abyOption2 + 7), (kit::Bytes{0, 0, 1, 1, 1, 0, 0}));
        EXPECT_EQ(kit::Bytes(s.stSub.abyOption1, s.stSub.abyOption1 + 6), (kit::Bytes{0, 0, 1, 1, 0, 1}));
        EXPECT_EQ(kit::Bytes(s.stSub.abyOption2, s.stSub.abyOption2 + 7), (kit::Bytes{1, 0, 1, 0, 0, 0, 0}));
        EXPECT_EQ(kit::Bytes(s.stAlarm.abyAlarm1, s.stAlarm.abyAlarm1 + 6), (kit::Bytes{1, 0, 0, 1, 1, 1}));
        EXPECT_EQ(kit::Bytes(s.stAlarm.abyAlarm2, s.stAlarm.abyAlarm2 + 6), (kit::Bytes{1, 0, 0, 1, 1, 0}));
        EXPECT_EQ(s.stPtz.nProtocol, 0);
    }
    // A block too short for a field reads it as 0, never past its end.
    const _ChannelInfoSetting shortBlock = rm::ReadChannelSetting(kit::Bytes(200, 1), 15);
    // The sub level of channel 15 lies at 13556, far beyond 200 bytes, and reads as 0, which means
    // level 6. The block is filled with 1, so a stray read inside it would have given 4.
    EXPECT_EQ(shortBlock.stSub.nLevel, 6);
    EXPECT_EQ(shortBlock.szName[0], 0);
}

TEST(RmConfig, ChannelFieldsWritten) {
    // The fill 0xee is a value none of the writes below produces, so bytes that should stay
    // untouched can be told from written ones.
    kit::Bytes block(14000, 0xee);
    _ChannelInfoSetting s{};
    s.stMain.nLevel = 6;
    s.stMain.nFormat = 4;
    s.stMain.nFrameRate = 40;
    s.stSub.nLevel = 3;
    s.stSub.nFormat = 1;
    s.stSub.nFrameRate = 10;
    s.stAlarm.abyAlarm2[0] = 7;
    s.stAlarm.abyAlarm2[3] = 8;
    s.stAlarm.abyAlarm2[4] = 9;
    std::strcpy(s.szName, "front-door-long-name");
    rm::WriteChannelSetting(block, s, 2);
    rm::WriteChannelName(block, s, 2);
    rm::WriteDeviceAlarm(block, s);
    // Writing reverses the reader's tables: level 6 goes back to 0, format 4 to 1 and sub level 3
    // to 2. A main rate of 40 is held to 25.
    EXPECT_EQ(block[148 + 2], 0);
    EXPECT_EQ(block[196 + 2], 1);
    EXPECT_EQ(block[164 + 2], 25);
    EXPECT_EQ(kit::Bytes(block.begin() + 13496 + 8, block.begin() + 13500 + 8), (kit::Bytes{2, 0, 0, 0}));
    EXPECT_EQ(block[13464 + 2], 1);
    EXPECT_EQ(block[13480 + 2], 10);
    EXPECT_EQ(block[3520 + 2], 2);  // byte 5 of the second alarm array is 0
    // The stored order differs from the array's: elements 0, 4 and 3 go to 3555, 3556 and 3557.
    EXPECT_EQ(kit::Bytes(block.begin() + 3555, block.begin() + 3558), (kit::Bytes{7, 9, 8}));
    EXPECT_EQ(std::string(block.begin() + 3612 + 40, block.begin() + 3620 + 40), "front-do");
    EXPECT_EQ(block[3620 + 40], 0xee);  // only the first 8 bytes of the slot change
    EXPECT_EQ(block[148 + 1], 0xee);    // neighbours untouched
    EXPECT_EQ(block[148 + 3], 0xee);

    const std::pair<int, uint8_t> levels[] = {{3, 2}, {4, 1}, {6, 0}};
    for (auto [level, stored] : levels) {
        s.stMain.nLevel = level;
        rm::WriteChannelSetting(block, s, 0);
        EXPECT_EQ(block[148], stored);
    }
    s.stMain.nLevel = 5;  // not a level: the byte stays
    rm::WriteChannelSetting(block, s, 0);
    // The 0 is left from level 6, the last pair of the loop above, so the order of those pairs
    // matters to this check.
    EXPECT_EQ(block[148], 0);
    s.stMain.nFormat = 5;
    s.stSub.nFormat = 2;  // neither 1 nor 3: the sub byte stays
    s.stAlarm.abyAlarm2[5] = 1;
    rm::WriteChannelSetting(block, s, 0);
    EXPECT_EQ(block[196], 0);
    EXPECT_EQ(block[13464], 1);  // as the earlier write left it
    EXPECT_EQ(block[3520], 0);
    // Fields beyond a short block are not written.
    kit::Bytes tiny(160, 0);
    // For channel 15 the first main byte would be at 163, already past the 160 bytes. The writer
    // must skip it and must not grow the block to make room.
    rm::WriteChannelSetting(tiny, s, 15);
    EXPECT_EQ(tiny.size(), 160u);
}

}  // namespace
