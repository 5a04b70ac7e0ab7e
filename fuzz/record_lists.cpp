// The record lists as a device fills them and the player drains them: the input
// is a script of producer and consumer steps (alarms and record files with
// device-chosen contents and file names). Whatever the order, a queue never
// holds more than its bound, records come out oldest first without gaps other
// than dropped ones, every record the video-file list hands out is zero, and
// nothing leaks (ASan) or is used after it was reused.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/RecordLists.h"

namespace {

struct Script {
    const uint8_t* p;
    size_t n;
    uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

template <class List, class Fill, class Stamp>
void drive(Script& s, List& list, int bound, Fill fill, Stamp stamp) {
    using Rec = std::remove_pointer_t<decltype(list.GetFreeNote())>;
    uint32_t produced = 0;
    std::deque<uint32_t> expected;  // serials queued, oldest first
    while (s.n > 0) {
        const uint8_t op = s.next();
        switch (op % 5) {
        case 0:
        case 1: {  // the device sends a burst
            const int burst = 1 + s.next() % 64;
            for (int i = 0; i < burst; ++i) {
                Rec* r = list.GetFreeNote();
                VOR_FUZZ_CHECK(r != nullptr);
                fill(r, s, produced);
                list.AddDataNote(r);
                expected.push_back(produced++);
                while (int(expected.size()) > bound) expected.pop_front();
            }
            break;
        }
        case 2: {  // the player pops and copies, GetNext... style
            Rec* r = list.GetNextNote();
            if (expected.empty()) {
                VOR_FUZZ_CHECK(r == nullptr);
            } else {
                VOR_FUZZ_CHECK(r != nullptr && stamp(r) == expected.front());
                expected.pop_front();
            }
            break;
        }
        case 3: {  // pop and hand back by hand
            Rec* r = list.GetDataNote();
            VOR_FUZZ_CHECK((r == nullptr) == expected.empty());
            if (r) {
                VOR_FUZZ_CHECK(stamp(r) == expected.front());
                expected.pop_front();
                list.AddFreeNote(r);
            }
            break;
        }
        case 4:  // a new search, or a stop
            list.ClearDataNote();
            expected.clear();
            break;
        }
        VOR_FUZZ_CHECK(list.GetLeftSize() == int(expected.size()));
        VOR_FUZZ_CHECK(list.GetLeftSize() <= bound);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vor::SetLogSink([](vor::LogLevel, const std::string&) {});
        return true;
    }();
    (void)quiet;
    Script s{data, size};
    const int bound = 1 + s.next() % 200;
    const int pool = s.next() % 8;
    if (s.next() & 1) {
        CAlarmList list(pool, bound);
        drive(
            s, list, bound,
            [](AlarmInfo* r, Script& sc, uint32_t serial) {
                std::memset(r, 0, sizeof *r);
                r->nAlarmType = int16_t(sc.next());
                r->Channel = int16_t(sc.next());
                r->nParam1 = serial;
            },
            [](const AlarmInfo* r) { return r->nParam1; });
    } else {
        CVideoFileList list(pool, bound);
        drive(
            s, list, bound,
            [](VideoFileInfo* r, Script& sc, uint32_t serial) {
                const uint8_t* before = reinterpret_cast<const uint8_t*>(r);
                for (size_t i = 0; i < sizeof *r; ++i) VOR_FUZZ_CHECK(before[i] == 0);
                // A device-chosen name, as the protocol classes copy it.
                const size_t length = sc.next() % 200;
                r->pFileName = static_cast<char*>(std::malloc(length + 1));
                for (size_t i = 0; i < length; ++i) r->pFileName[i] = char(sc.next());
                r->pFileName[length] = 0;
                r->nFileNameLength = uint32_t(length);
                std::memcpy(r->VideoFileName, r->pFileName, std::min(length, sizeof r->VideoFileName));
                r->nParam1 = serial;
            },
            [](const VideoFileInfo* r) {
                VOR_FUZZ_CHECK(r->pFileName != nullptr && std::strlen(r->pFileName) <= r->nFileNameLength);
                return r->nParam1;
            });
    }
    return 0;
}
