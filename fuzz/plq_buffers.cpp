// PLQ growable buffers, block queue and time texts driven by arbitrary input:
// the bytes are a program of appends, replacements, queue adds and reads, and
// time texts; a model checks every result.
#include "FuzzCheck.h"
#include "plq/PLQ_SYS.h"
#include "plq/PLQ_TOOLS.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

// Each pass runs one operation on the real buffer or queue and on its model, then compares the
// two. buf, cap and len are shadowed by model, and q by queued, so an operation that changes one
// side must change the other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* buf = nullptr;
    int cap = 0, len = 0;
    std::string model;
    PLQ_S_TOOLS_QUEUE* q = nullptr;
    VOR_FUZZ_CHECK(PLQ_F_TOOLS_QUEUE_InitQueue(&q) == 1);
    // This limit is the same 8 that the queue-add case uses to drop its oldest model entry; change
    // both together.
    PLQ_F_TOOLS_QUEUE_SetMaxNum(q, 8);
    std::deque<std::string> queued;
    char* out = nullptr;
    int outLen = 0, outSize = 0;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t op = data[pos++];
        const size_t n = pos < size ? data[pos++] : 0;
        // The length byte is clipped to what remains, so chunk never runs past the input: n = 200
        // with 5 bytes left gives take = 5. A missing length byte counts as 0.
        const size_t take = n < size - pos ? n : size - pos;
        const char* chunk = reinterpret_cast<const char*>(data + pos);
        pos += take;
        switch (op % 6) {
            case 0:
                VOR_FUZZ_CHECK(PLQ_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, chunk, static_cast<int>(take)) == 1);
                model.append(chunk, take);
                break;
            case 1:
                VOR_FUZZ_CHECK(PLQ_F_MEM_MG_SetDataToBuf(&buf, &cap, &len, chunk, static_cast<int>(take)) == 1);
                model.assign(chunk, take);
                break;
            case 2: {
                // The old capacity must be read first, since the call may update cap. Growing from
                // 10 to 20 empties the model; asking for 10 again keeps it.
                const int before = cap;
                VOR_FUZZ_CHECK(PLQ_F_MEM_MG_MallocBuf(&buf, &cap, static_cast<int>(take)) == 1);
                if (before < static_cast<int>(take)) {
                    len = 0;  // content is gone with the old block
                    model.clear();
                }
                break;
            }
            case 3:
                // A refused add leaves the model alone. An accepted one on a full queue pushes out
                // the oldest entry, so the model drops its front before appending.
                if (PLQ_F_TOOLS_QUEUE_AddData(q, chunk, static_cast<int>(take), 0)) {
                    if (queued.size() == 8) queued.pop_front();
                    queued.emplace_back(chunk, take);
                }
                break;
            case 4: {
                const int got = PLQ_F_TOOLS_QUEUE_GetData(q, &out, &outLen, &outSize, 0);
                VOR_FUZZ_CHECK(got == (queued.empty() ? 0 : 1));
                if (got) {
                    VOR_FUZZ_CHECK(outSize >= outLen);
                    // Compared by length, because a chunk may contain zero bytes.
                    VOR_FUZZ_CHECK(std::string(out, static_cast<size_t>(outLen)) == queued.front());
                    queued.pop_front();
                }
                break;
            }
            default: {
                // Gives the chunk a terminator; the parser sees it only up to its first zero byte.
                const std::string text(chunk, take);
                const int t = PLQ_F_SYS_TIME_TextToTime(text.c_str());
                char back[20];
                PLQ_F_SYS_TIME_TimeToText(t, back);
                VOR_FUZZ_CHECK(std::strlen(back) <= 19);
                break;
            }
        }
        VOR_FUZZ_CHECK(len == static_cast<int>(model.size()) && cap >= len);
        // An empty buffer may still be null, so memcmp is skipped at length 0.
        VOR_FUZZ_CHECK(len == 0 || std::memcmp(buf, model.data(), model.size()) == 0);
        VOR_FUZZ_CHECK(PLQ_F_TOOLS_QUEUE_GetDataNum(q) == static_cast<int>(queued.size()));
    }
    std::free(buf);
    // out is reused by every queue read, so it is released once, after the loop.
    PLQ_F_TOOLS_QUEUE_FreeDataBuf(&out);
    PLQ_F_TOOLS_QUEUE_UninitQueue(&q);
    return 0;
}
