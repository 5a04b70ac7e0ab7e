// The login reply: one message as the login wait gathers it, read through the
// header the cutter read and the positional reader.
#include <memory>

#include "DvripFuzz.h"
#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dvripfuzz::Quiet();
    const dvrip::Cut c = dvrip::CutMessage(data, size);
    if (c.kind != dvrip::Cut::Message) return 0;
    const dvrip::LoginReply r = dvrip::ReadLoginReply(data + dvrip::kHeaderSize, c.payloadLength);
    static std::unique_ptr<HzxmParser> parser = std::make_unique<HzxmParser>();
    HzxmParser& p = *parser;
    p.StopStream();  // session id and counts back to 0, no thread or socket to end
    const int ok = p.ParseLoginReply(c.header, data + dvrip::kHeaderSize, c.payloadLength);
    if (c.messageId != dvrip::LOGIN_RSP) {
        VOR_FUZZ_CHECK(ok == 0);
        return 0;
    }
    VOR_FUZZ_CHECK(ok == (r.result == dvrip::kResultOk ? 1 : 0));
    VOR_FUZZ_CHECK(p.GetStatus() == dvrip::LoginStatus(r.result));
    return 0;
}
