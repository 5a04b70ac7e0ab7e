// RM control-connection bytes through the message reader of the protocol class
// (no connection: heartbeats are not echoed): the first input byte picks the
// receive sizes, the rest is the stream. Alarms name channels 0-30 with a mapped
// type, and the held bytes stay within the message buffer.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    RmParser* p = new RmParser;
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 17;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p->InputMessages(data + at, n);
        while (AlarmInfo* a = p->GetNextAlarm()) {
            VOR_FUZZ_CHECK(a->Channel >= 0 && a->Channel <= 30);
            VOR_FUZZ_CHECK(a->nAlarmType == 0 || a->nAlarmType == 2 || a->nAlarmType == 3 || a->nAlarmType == 4 ||
                           a->nAlarmType == 20);
        }
        VOR_FUZZ_CHECK(p->MessageFill() <= RmParser::kBufferSize);
        VOR_FUZZ_CHECK(p->MessageFill() <= size);
    }
    delete p;
    return 0;
}
