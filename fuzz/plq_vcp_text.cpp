// Connection-parameter text reader: arbitrary text is parsed into a key table
// and read by every reader; the table keeps its bounds, and what the QVSP
// reader got makes a text that reads back the same.
#include "FuzzCheck.h"
#include "plq/PLQ_MPI_MON_VCP.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input beyond 8192 bytes is ignored. The readers get c_str(), so they also stop at the first
    // zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size < 8192 ? size : 8192);

    PLQ_S_MPI_MON_VCP_TABLE* table = PLQ_F_MPI_MON_VCP_CreateKeyTable();
    VOR_FUZZ_CHECK(table != nullptr);
    PLQ_F_MPI_MON_VCP_ParseText(table, text.c_str());
    // Checked before the loop, which relies on this count to index apValue.
    VOR_FUZZ_CHECK(table->iValueNum >= 0 && table->iValueNum <= PLQ_VCP_KEY_MAX);
    VOR_FUZZ_CHECK(std::strlen(table->szParamText) < PLQ_VCP_TEXT_SIZE);
    for (int i = 0; i < table->iValueNum; ++i) {
        VOR_FUZZ_CHECK(table->apValue[i] != nullptr);
        VOR_FUZZ_CHECK(table->apValue[i]->iKeyIndex >= 0 && table->apValue[i]->iKeyIndex < PLQ_VCP_KEY_COUNT);
        VOR_FUZZ_CHECK(std::strlen(table->apValue[i]->szValue) < PLQ_VCP_VALUE_SIZE);
        // A comma must never end up inside a stored value.
        VOR_FUZZ_CHECK(std::strchr(table->apValue[i]->szValue, ',') == nullptr);
    }
    // The table can go here, because the readers below parse the text again by themselves.
    PLQ_F_MPI_MON_VCP_DestroyKeyTable(table);

    char addr[PLQ_VCP_ADDR_SIZE], user[PLQ_VCP_USER_SIZE], pwd[PLQ_VCP_PWD_SIZE];
    uint16_t port = 0;
    int channel = 0, vendor = 0, devId = 0;
    // The results of these two calls are ignored, and their outputs are not checked. They share
    // variables with the QVSP call below, whose outputs are examined only when it succeeds.
    PLQ_F_MPI_MON_VCP_GetConnParam(text.c_str(), &vendor, addr, &port, user, pwd, &channel);
    PLQ_F_MPI_MON_VCP_V1004_GetConnParam(text.c_str(), &devId, &channel);
    if (PLQ_F_MPI_MON_VCP_QVSP_GetConnParam(text.c_str(), addr, &port, user, pwd, &channel)) {
        VOR_FUZZ_CHECK(std::strlen(addr) < sizeof addr && std::strlen(user) < sizeof user &&
                       std::strlen(pwd) < sizeof pwd);
        char made[PLQ_VCP_TEXT_SIZE];
        // Round trip: the fields just read are made into a new text, and reading that must succeed
        // too. Any input the reader accepts must therefore be one the maker can express.
        VOR_FUZZ_CHECK(PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(made, addr, port, user, pwd, channel) == 1);
        char addr2[PLQ_VCP_ADDR_SIZE], user2[PLQ_VCP_USER_SIZE], pwd2[PLQ_VCP_PWD_SIZE];
        uint16_t port2 = 0;
        int channel2 = 0;
        VOR_FUZZ_CHECK(PLQ_F_MPI_MON_VCP_QVSP_GetConnParam(made, addr2, &port2, user2, pwd2, &channel2) == 1);
        // The second read goes into separate variables, so leftovers of the first cannot hide a
        // lost field. Texts are compared with strcmp because the bytes after the terminator may
        // differ.
        VOR_FUZZ_CHECK(std::strcmp(addr, addr2) == 0 && std::strcmp(user, user2) == 0 &&
                       std::strcmp(pwd, pwd2) == 0 && port == port2 && channel == channel2);
    }
    return 0;
}
