// The reply reader that never throws: every member by position, read as number,
// text and name, and the file-list and alarm readers of the class on top.
#include <cstring>
#include <memory>

#include "DvripFuzz.h"
#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"

namespace {

void walk(const Json::Value& v, int depth) {
    const size_t n = dvrip::MemberCount(v);
    VOR_FUZZ_CHECK(dvrip::MemberAt(v, n) == nullptr);
    for (size_t i = 0; i < n; ++i) {
        const Json::Value* m = dvrip::MemberAt(v, i);
        VOR_FUZZ_CHECK(m != nullptr);
        dvrip::ReadInt(m);
        dvrip::ParseTimeText(dvrip::ReadText(m));
        dvrip::ReadName(m);
        if (depth < 4) walk(*m, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dvripfuzz::Quiet();
    Json::Value root;
    dvrip::ParseReply(data, size, &root);
    walk(root, 0);

    static std::unique_ptr<HzxmParser> parser = std::make_unique<HzxmParser>();
    parser->ClearAllList();
    const void* z = std::memchr(data, 0, size);
    const std::string text(reinterpret_cast<const char*>(data), z ? static_cast<const uint8_t*>(z) - data : size);
    parser->ParseFileList(text);
    parser->ParseAlarmReport(text);
    while (VideoFileInfo* f = parser->GetNextVideoFile()) VOR_FUZZ_CHECK(f->VideoFileName[127] == 0);
    return 0;
}
