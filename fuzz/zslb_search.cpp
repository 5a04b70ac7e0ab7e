// A ZSLB record-search reply from a device: the reply head and the 148-byte
// file records, read as the search reads them. The first 14 input bytes are the
// search's start and end; whatever the records hold, names stay within their
// field and zero-terminated, types and channels within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/zslb/Zslb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 14) return 0;
    TimeInfo start{}, end{};
    std::memcpy(&start, data, 7);
    std::memcpy(&end, data + 7, 7);
    std::span<const uint8_t> reply(data + 14, size - 14);
    zslb::ReplyHead head;
    if (!zslb::ReadReplyHead(reply, &head)) return 0;
    reply = reply.subspan(zslb::kReplyHeadSize);
    while (reply.size() >= zslb::kSearchRecordSize) {
        VideoFileInfo f{};
        VOR_FUZZ_CHECK(zslb::ReadSearchRecord(reply.first(zslb::kSearchRecordSize), start, end, &f));
        VOR_FUZZ_CHECK(f.nFileNameLength < kVideoFileNameSize);
        VOR_FUZZ_CHECK(f.VideoFileName[f.nFileNameLength] == 0);
        VOR_FUZZ_CHECK(strnlen(reinterpret_cast<const char*>(f.VideoFileName), kVideoFileNameSize) == f.nFileNameLength);
        VOR_FUZZ_CHECK(f.nFileType == 0 || f.nFileType == 1 || f.nFileType == 3 || f.nFileType == 6 || f.nFileType == 7);
        VOR_FUZZ_CHECK(f.Channel >= 0 && f.Channel < 32);
        VOR_FUZZ_CHECK(f.pFileName == nullptr);
        VOR_FUZZ_CHECK(f.StartTime.year == start.year && f.EndTime.day == end.day);
        reply = reply.subspan(zslb::kSearchRecordSize);
    }
    return 0;
}
