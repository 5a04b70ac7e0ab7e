// The command connection's byte path: messages cut from any split of the stream,
// replies dispatched, hostile lengths survived.
#include <gtest/gtest.h>

#include <string>

#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"

namespace {

// A device message built from the wire table: mark, version 1, session, id, length, text.
kit::Bytes deviceMessage(uint16_t id, const std::string& text, int32_t session = 3) {
    // The header is 20 bytes: session at 4, id at 14, length at 16. The length counts the text
    // alone, not the header. Tests that forge a length overwrite bytes 16 to 19 of the result.
    return kit::ByteWriter()
        .u8(0xFF).u8(1).u8(0).u8(0)
        .le32(static_cast<uint32_t>(session)).le32(0).u8(0).u8(0)
        .le16(id).le32(static_cast<uint32_t>(text.size()))
        .text(text);
}

// Two entries that differ where parsing could go wrong: a length with and without the 0x prefix,
// and directories 003 and 001 for the channel.
const std::string kFileList =
    "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ "
    "{ \"BeginTime\" : \"2013-05-20 13:10:08\", \"DiskNo\" : 0, \"EndTime\" : \"2013-05-20 13:40:00\", "
    "\"FileLength\" : \"0x400\", \"FileName\" : \"/idea0/2013-05-20/003/13.10.08-13.40.00[R][@1][0].h264\", \"SerialNo\" : 0 }, "
    "{ \"BeginTime\" : \"2013-05-20 14:00:00\", \"DiskNo\" : 0, \"EndTime\" : \"2013-05-20 14:30:00\", "
    "\"FileLength\" : \"A\", \"FileName\" : \"/idea0/2013-05-20/001/14.00.00.h264\", \"SerialNo\" : 0 } ], "
    "\"Ret\" : 100, \"SessionID\" : \"0x3\" }\n";

// Takes files until the parser returns null, which empties its queue. Names and records are copied
// before the next call, so callers never hold the parser's pointers.
std::vector<std::string> drainNames(HzxmParser& p, std::vector<VideoFileInfo>* records = nullptr) {
    std::vector<std::string> names;
    while (VideoFileInfo* f = p.GetNextVideoFile()) {
        names.emplace_back(reinterpret_cast<const char*>(f->VideoFileName));
        if (records) records->push_back(*f);
    }
    return names;
}

TEST(DvripReplies, FileListUnderEverySplitWithOtherRepliesAround) {
    // The list sits between two other replies, so a cut can fall inside a neighbour, and a wrong
    // message length would spoil the list or what follows it.
    const kit::Bytes stream = kit::Coalesce({
        deviceMessage(1007, "{ \"Name\" : \"KeepAlive\", \"Ret\" : 100 }\n"),
        deviceMessage(1441, kFileList),
        deviceMessage(1411, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x3\" }\n"),
    });
    for (const kit::SplitPolicy& split : kit::AllSplits(stream.size(), 4)) {
        // A new parser for each split, so bytes left over from one cannot complete a message in
        // the next.
        HzxmParser p;
        for (const kit::Bytes& piece : split.split(stream))
            p.InputCommandData(piece.data(), static_cast<int>(piece.size()));
        const auto names = drainNames(p);
        // Fatal on a wrong count, because the next line indexes the second name.
        ASSERT_EQ(names.size(), 2u) << split.name();
        EXPECT_EQ(names[1], "/idea0/2013-05-20/001/14.00.00.h264");
        EXPECT_EQ(p.GetStatus(), 0) << split.name();
    }
}

TEST(DvripReplies, FileEntriesAreReadByPosition) {
    HzxmParser p;
    const kit::Bytes m = deviceMessage(1441, kFileList);
    p.InputCommandData(m.data(), static_cast<int>(m.size()));
    std::vector<VideoFileInfo> files;
    drainNames(p, &files);
    ASSERT_EQ(files.size(), 2u);
    // Lengths are hexadecimal KiB: 0x400 is 1024, times 1024 gives 1048576. The second entry's "A"
    // is 10, giving 10240, so the prefix is optional.
    EXPECT_EQ(files[0].nFileSize, 1048576u);  // 0x400 KiB
    // Directories count from 1 and channels from 0, so "003" becomes 2 and "001" becomes 0.
    EXPECT_EQ(files[0].Channel, 2);           // "003" at 18..20
    EXPECT_EQ(files[0].StartTime.hour, 13);
    EXPECT_EQ(files[0].StartTime.second, 8);
    EXPECT_EQ(files[0].EndTime.minute, 40);
    EXPECT_EQ(files[0].pFileName, nullptr);
    EXPECT_EQ(files[0].nFileNameLength, 54u);
    EXPECT_EQ(files[1].nFileSize, 10240u);
    EXPECT_EQ(files[1].Channel, 0);
}

TEST(DvripReplies, NoRightFromStartRepliesAndNothingFromOthers) {
    HzxmParser p;
    // Starting from a status other than the default makes an unwanted change visible. The reply
    // that does change it comes last, since the two earlier checks rely on it being untouched.
    p.SetStatus(Statue_PLAYING);
    kit::Bytes m = deviceMessage(1411, "{ \"Name\" : \"\", \"Ret\" : 106, \"SessionID\" : \"0x3\" }\n");
    p.InputCommandData(m.data(), static_cast<int>(m.size()));
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    m = deviceMessage(1001, "{ \"AliveInterval\" : 20, \"ChannelNum\" : 4, \"DeviceType \" : \"DVR\", "
                            "\"ExtraChannel\" : 0, \"Ret\" : 203, \"SessionID\" : \"0x3\" }\n");
    p.InputCommandData(m.data(), static_cast<int>(m.size()));  // a login reply here is not read
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    m = deviceMessage(1421, "{ \"Name\" : \"\", \"Ret\" : 107, \"SessionID\" : \"0x3\" }\n");
    p.InputCommandData(m.data(), static_cast<int>(m.size()));
    EXPECT_EQ(p.GetStatus(), Statue_NO_RIGHT);
}

TEST(DvripReplies, ImpossibleLengthsAndJunkAreSurvived) {
    const std::string ok = "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ { \"BeginTime\" : \"\", \"DiskNo\" : 0, "
                           "\"EndTime\" : \"\", \"FileLength\" : \"1\", \"FileName\" : \"after\" } ], \"Ret\" : 100, "
                           "\"SessionID\" : \"0x3\" }\n";
    kit::Bytes huge = deviceMessage(1441, "x");
    huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;  // 4 GiB payload announced
    kit::Bytes nearly = deviceMessage(1441, "y");
    // 524288 - 19 = 524269; with the 20-byte header the message needs 524289 bytes, one more than
    // 512 KiB.
    const uint32_t n = 512 * 1024 - 19;  // one byte too long for the buffer
    std::memcpy(&nearly[16], &n, 4);
    // 0xFF is also the mark that opens a message, so this run offers 300 false starts before bytes
    // that cannot begin one.
    const kit::Bytes junk = kit::ByteWriter().fill(300, 0xFF).text("garbage").fill(50, 0x01);
    for (const kit::Bytes& bad : {huge, nearly, junk}) {
        const kit::Bytes stream = kit::Coalesce({bad, deviceMessage(1441, ok)});
        // Whole puts the bad bytes and the good message in one read; the random split also lets
        // the bad part end in a different read from the one where it began.
        for (const kit::SplitPolicy& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(3, 40)}) {
            HzxmParser p;
            for (const kit::Bytes& piece : split.split(stream))
                p.InputCommandData(piece.data(), static_cast<int>(piece.size()));
            const auto names = drainNames(p);
            // Only the last name matters: the good message must survive whatever the bad bytes
            // yielded. The fatal check keeps back() off an empty vector.
            ASSERT_FALSE(names.empty()) << split.name();
            EXPECT_EQ(names.back(), "after") << split.name();
        }
    }
}

TEST(DvripReplies, LargeMessageAcrossManyReadsAndAFullBuffer) {
    // A file list near the buffer's size, then another reply: appends never pass the end.
    std::string entries;
    // Each entry is about 166 bytes with its separator, so 2500 of them make a list of roughly
    // 416,000 bytes.
    for (int i = 0; i < 2500; ++i) {
        if (i) entries += ", ";
        entries += "{ \"BeginTime\" : \"2013-05-20 14:00:00\", \"DiskNo\" : 0, \"EndTime\" : \"2013-05-20 14:30:00\", "
                   "\"FileLength\" : \"A\", \"FileName\" : \"/idea0/2013-05-20/001/14.00.00-" + std::to_string(i) +
                   ".h264\" }";
    }
    const std::string big = "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ " + entries +
                            " ], \"Ret\" : 100, \"SessionID\" : \"0x3\" }\n";
    // These two guard the test's own input: the message must fit the buffer with its header, yet
    // be large enough that two of them cannot be held at once.
    ASSERT_LT(big.size() + 20, 512u * 1024);
    ASSERT_GT(big.size(), 300u * 1024);
    const kit::Bytes stream = kit::Coalesce({deviceMessage(1441, big), deviceMessage(1441, big)});
    HzxmParser p;
    // 70000 does not divide the message length, so the sixth read carries the end of the first
    // message and the start of the second; the parser must keep that tail and make room for the
    // rest.
    for (size_t at = 0; at < stream.size(); at += 70000) {
        const size_t k = std::min<size_t>(70000, stream.size() - at);
        p.InputCommandData(stream.data() + at, static_cast<int>(k));
    }
    // Nothing is taken until the end, so the files of both lists, 2 * 2500, must all be queued
    // without loss.
    EXPECT_EQ(drainNames(p).size(), 5000u);
}

}  // namespace
