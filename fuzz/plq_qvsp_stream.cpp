// QVSP media stream reader: arbitrary bytes, cut into pieces of a size taken
// from the first byte, go through the channel's packet path (no link); the
// login reply reader reads the same bytes. Every delivered block must agree
// with its head, and every reply must fit the bytes present.
#include "FuzzCheck.h"
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_VPI_QVSP.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kAcqId = 0x1234;

void OnMedia(int type, int frame, uint32_t, const char* block, int len, void* user) {
    VOR_FUZZ_CHECK(type == 0 || type == 1);
    VOR_FUZZ_CHECK(frame == 0 || frame == 1);
    VOR_FUZZ_CHECK(len >= 16);
    uint32_t head[4];
    std::memcpy(head, block, sizeof head);
    VOR_FUZZ_CHECK(head[0] == kAcqId && head[1] == 0);
    VOR_FUZZ_CHECK(head[3] == static_cast<uint32_t>(len - 16));
    unsigned sum = 0;
    for (int i = 16; i < len; ++i) sum += static_cast<uint8_t>(block[i]);  // the payload is readable
    *static_cast<unsigned*>(user) += sum;
}

bool Quiet() {
    PLQ_F_LOG_SetConsolePrint(0);
    PLQ_F_LOG_SetLogDir("/dev/null/plq-fuzz");  // no log file can be made there
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = Quiet();
    (void)quiet;
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64 * 67;
    ++data;
    --size;

    PLQ_S_VPI_QVSP_LOGIN_REPLY reply;
    const PLQ_E_VPI_QVSP_LOGIN login = PLQ_F_VPI_QVSP_ReadLoginReply(data, size, &reply);
    if (login == PLQ_VPI_QVSP_LOGIN_ACCEPTED) VOR_FUZZ_CHECK(reply.uiConsumed <= size);

    // One channel for the whole run (its buffer is large), reset per input.
    static PLQ_H_VPI_QVSP_CHANNEL ch = PLQ_F_VPI_QVSP_TEST_CreateDetached(kAcqId);
    VOR_FUZZ_CHECK(ch != nullptr);
    PLQ_F_VPI_QVSP_TEST_Reset(ch);
    unsigned sum = 0;
    PLQ_F_VPI_QVSP_PR_OpenRealplay(ch, 0, OnMedia, &sum);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (!PLQ_F_VPI_QVSP_TEST_Feed(ch, data + at, n)) break;
        VOR_FUZZ_CHECK(PLQ_F_VPI_QVSP_TEST_Buffered(ch) <= size_t(PLQ_VPI_QVSP_PACKET_MAX) + 4 + PLQ_VPI_QVSP_RECV_SIZE);
    }
    PLQ_F_VPI_QVSP_PR_CloseRealplay(ch, 0);
    return 0;
}
