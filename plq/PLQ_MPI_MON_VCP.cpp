/*
 * Builds and reads comma-joined key=value texts that say how to reach a device. The makers and
 * readers create a temporary table, work through it and destroy it, so no state outlives their
 * call. Makers turn their arguments into pairs and add them with SetValue, which keeps the entry
 * list and the assembled text in step. Readers fill a table with ParseText, which stores through
 * the same SetValue, and then fetch values by key through FindValue. Functions with an int result
 * return 1 for success and 0 for failure.
 */
#include "plq/PLQ_MPI_MON_VCP.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The order must follow the PLQ_VCP_KEY_ indexes in the header, because CreateKeyTable copies
// entry i into name slot i: index 2 has to be DevPort.
const char* const kKeyNames[PLQ_VCP_KEY_COUNT] = {
    "VendorId", "DevIp", "DevPort", "DevUserName", "DevUserPwd", "DevChNo",
    "DevId", "DevStreamNo", "RtspUrl", "SipUrl", "HttpUrl",
};

// Copies at most size - 1 bytes and terminates.
void CopyText(char* out, size_t size, const char* in, size_t len) {
    // size has to be at least 1, since size - 1 would wrap for an unsigned zero; callers pass a
    // constant or check first. With size 40 and len 50, 39 bytes are copied and out[39] ends the
    // text.
    if (len > size - 1) len = size - 1;
    std::memcpy(out, in, len);
    out[len] = '\0';
}

}  // namespace

// The zeroed allocation gives an empty text, no entries and a count of 0. Name slots 11 to 49 stay
// empty, and SetValue refuses an index whose name is empty. The caller releases the table with
// DestroyKeyTable.
PLQ_S_MPI_MON_VCP_TABLE* PLQ_F_MPI_MON_VCP_CreateKeyTable() {
    auto* table = static_cast<PLQ_S_MPI_MON_VCP_TABLE*>(std::calloc(1, sizeof(PLQ_S_MPI_MON_VCP_TABLE)));
    if (!table) return nullptr;
    for (int i = 0; i < PLQ_VCP_KEY_COUNT; ++i)
        CopyText(table->szKeyName[i], PLQ_VCP_KEY_NAME_SIZE, kKeyNames[i], std::strlen(kKeyNames[i]));
    return table;
}

// Frees the entries but keeps the key names, so the table can be filled again. Count and text are
// reset together because SetValue leaves out the leading comma only when the count is 0.
void PLQ_F_MPI_MON_VCP_ClearValues(PLQ_S_MPI_MON_VCP_TABLE* table) {
    if (!table) return;
    for (auto*& entry : table->apValue) {
        std::free(entry);
        entry = nullptr;
    }
    table->iValueNum = 0;
    table->szParamText[0] = '\0';
}

void PLQ_F_MPI_MON_VCP_DestroyKeyTable(PLQ_S_MPI_MON_VCP_TABLE* table) {
    if (!table) return;
    PLQ_F_MPI_MON_VCP_ClearValues(table);
    std::free(table);
}

// Adds an entry and its text as one step: a failed length check takes the entry out again. Setting
// a key twice adds a second entry and a second pair; FindValue then returns the earlier one.
int PLQ_F_MPI_MON_VCP_SetValue(PLQ_S_MPI_MON_VCP_TABLE* table, int key, const char* value) {
    if (!table || !value || key < 0 || key >= PLQ_VCP_KEY_MAX) return 0;
    if (table->szKeyName[key][0] == '\0') return 0;
    if (table->iValueNum < 0 || table->iValueNum >= PLQ_VCP_KEY_MAX) return 0;
    // A comma would read back as the start of another pair.
    if (std::strchr(value, ',')) return 0;

    const int slot = table->iValueNum;
    std::free(table->apValue[slot]);
    table->apValue[slot] = nullptr;
    auto* entry = static_cast<PLQ_S_MPI_MON_VCP_VALUE*>(std::calloc(1, sizeof(PLQ_S_MPI_MON_VCP_VALUE)));
    if (!entry) return 0;
    const size_t valueLen = std::strlen(value);
    entry->iKeyIndex = key;
    CopyText(entry->szValue, PLQ_VCP_VALUE_SIZE, value, valueLen);
    table->apValue[slot] = entry;
    ++table->iValueNum;

    const size_t textLen = std::strlen(table->szParamText);
    // Room for the whole value, the key name and the separators.
    if (PLQ_VCP_TEXT_SIZE - textLen >= valueLen + 32) {
        // The longest key name has 11 characters, so name, comma, equals sign and terminator need
        // 14 of the 32 spare bytes and snprintf cannot cut the pair. With 900 bytes used, 124
        // remain and a value of up to 92 characters fits.
        std::snprintf(table->szParamText + textLen, PLQ_VCP_TEXT_SIZE - textLen, slot == 0 ? "%s=%s" : ",%s=%s",
                      table->szKeyName[key], value);
        return 1;
    }
    std::free(entry);
    table->apValue[slot] = nullptr;
    --table->iValueNum;
    return 0;
}

// Walks the text pair by pair. For "DevPort=80,DevChNo=2" the first turn finds the equals sign at
// 7 and the comma at 10, stores "80" and continues at 11. A null text counts as empty and gives 1;
// pairs stored before a refused one stay in the table.
int PLQ_F_MPI_MON_VCP_ParseText(PLQ_S_MPI_MON_VCP_TABLE* table, const char* text) {
    if (!table) return 0;
    if (!text) return 1;
    const char* cursor = text;
    for (;;) {
        const char* eq = std::strchr(cursor, '=');
        // Text with no equals sign left, or an empty key, ends parsing with success; whatever
        // follows is not looked at.
        if (!eq || eq == cursor) return 1;
        const char* valueStart = eq + 1;
        // The value runs to the next comma, so later equals signs belong to it: "RtspUrl=a?b=c"
        // gives the value "a?b=c".
        const char* comma = std::strchr(valueStart, ',');
        const char* valueEnd = comma ? comma : valueStart + std::strlen(valueStart);
        const size_t keyLen = static_cast<size_t>(eq - cursor);
        const size_t valueLen = static_cast<size_t>(valueEnd - valueStart);

        if (keyLen < PLQ_VCP_PARSE_KEY_MAX && valueLen < PLQ_VCP_VALUE_SIZE) {
            int key = -1;
            for (int i = 0; i < PLQ_VCP_KEY_MAX; ++i) {
                const char* name = table->szKeyName[i];
                if (name[0] != '\0' && std::strlen(name) == keyLen && std::memcmp(name, cursor, keyLen) == 0) {
                    key = i;
                    break;
                }
            }
            if (key >= 0) {
                char value[PLQ_VCP_VALUE_SIZE];
                CopyText(value, sizeof value, valueStart, valueLen);
                if (!PLQ_F_MPI_MON_VCP_SetValue(table, key, value)) return 0;
            }
        }
        if (!comma) return 1;
        cursor = comma + 1;
    }
}

const char* PLQ_F_MPI_MON_VCP_GetParamText(PLQ_S_MPI_MON_VCP_TABLE* table) {
    return table ? table->szParamText : nullptr;
}

// The returned pointer belongs to the table and ends with ClearValues or DestroyKeyTable.
const char* PLQ_F_MPI_MON_VCP_FindValue(PLQ_S_MPI_MON_VCP_TABLE* table, int key) {
    if (!table) return nullptr;
    const int n = table->iValueNum < PLQ_VCP_KEY_MAX ? table->iValueNum : PLQ_VCP_KEY_MAX;
    for (int i = 0; i < n; ++i) {
        const PLQ_S_MPI_MON_VCP_VALUE* entry = table->apValue[i];
        if (entry && entry->iKeyIndex == key) return entry->szValue;
    }
    return nullptr;
}

// A null out only tests that the key is present. atoi gives 0 for text that does not start with a
// number, and that still counts as found.
int PLQ_F_MPI_MON_VCP_GetInt(PLQ_S_MPI_MON_VCP_TABLE* table, int key, int* out) {
    const char* value = PLQ_F_MPI_MON_VCP_FindValue(table, key);
    if (!value) return 0;
    if (out) *out = std::atoi(value);
    return 1;
}

// The value is narrowed to 16 bits: "40000" becomes -25536, which ReadAddressed turns back into
// 40000 by casting to uint16_t.
int PLQ_F_MPI_MON_VCP_GetShort(PLQ_S_MPI_MON_VCP_TABLE* table, int key, int16_t* out) {
    const char* value = PLQ_F_MPI_MON_VCP_FindValue(table, key);
    if (!value) return 0;
    if (out) *out = static_cast<int16_t>(std::atoi(value));
    return 1;
}

// Cuts a value that is longer than the buffer and still returns 1; out has to hold size bytes.
int PLQ_F_MPI_MON_VCP_GetString(PLQ_S_MPI_MON_VCP_TABLE* table, int key, int size, char* out) {
    const char* value = PLQ_F_MPI_MON_VCP_FindValue(table, key);
    if (!value || !out || size <= 0) return 0;
    CopyText(out, static_cast<size_t>(size), value, std::strlen(value));
    return 1;
}

// ---- makers ----

namespace {

struct Pair {
    int key;
    const char* value;
};

// Sets the pairs in order and copies the text out; the output is written only on success.
int Make(char* out, const Pair* pairs, int n) {
    if (!out) return 0;
    PLQ_S_MPI_MON_VCP_TABLE* table = PLQ_F_MPI_MON_VCP_CreateKeyTable();
    if (!table) return 0;
    int ok = 1;
    // The first refused pair, for instance one with a null value or a comma in it, ends the loop
    // and the whole text is dropped.
    for (int i = 0; i < n && ok; ++i) ok = PLQ_F_MPI_MON_VCP_SetValue(table, pairs[i].key, pairs[i].value);
    // Copies the full 1024 bytes, not just the text, so out must be that large; the tail is zero
    // from calloc.
    if (ok) std::memcpy(out, table->szParamText, PLQ_VCP_TEXT_SIZE);
    PLQ_F_MPI_MON_VCP_DestroyKeyTable(table);
    return ok;
}

// Shared by the makers that name a device by address and port. The number buffers need 12 bytes at
// most, for "-2147483648" and its terminator, and they outlive the Make call that reads them.
int MakeAddressed(char* out, int vendor, const char* addr, uint16_t port, const char* user, const char* pwd,
                  int channel) {
    char vendorText[16], portText[16], channelText[16];
    std::snprintf(vendorText, sizeof vendorText, "%d", vendor);
    std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));
    std::snprintf(channelText, sizeof channelText, "%d", channel);
    const Pair pairs[] = {
        {PLQ_VCP_KEY_VendorId, vendorText}, {PLQ_VCP_KEY_DevIp, addr},      {PLQ_VCP_KEY_DevPort, portText},
        {PLQ_VCP_KEY_DevUserName, user},    {PLQ_VCP_KEY_DevUserPwd, pwd}, {PLQ_VCP_KEY_DevChNo, channelText},
    };
    return Make(out, pairs, 6);
}

}  // namespace

int PLQ_F_MPI_MON_VCP_MakeConnParam(char* out, int vendor, const char* addr, uint16_t port, const char* user,
                                    const char* pwd, int channel) {
    return MakeAddressed(out, vendor, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V1004_MakeConnParam(char* out, int devId, int channel) {
    char idText[16], channelText[16];
    std::snprintf(idText, sizeof idText, "%d", devId);
    std::snprintf(channelText, sizeof channelText, "%d", channel);
    const Pair pairs[] = {
        {PLQ_VCP_KEY_VendorId, "1004"},
        {PLQ_VCP_KEY_DevId, idText},
        {PLQ_VCP_KEY_DevChNo, channelText},
    };
    return Make(out, pairs, 3);
}

int PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(char* out, const char* addr, uint16_t port, const char* user,
                                         const char* pwd, int channel) {
    return MakeAddressed(out, 1005, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V1006_MakeConnParam(char* out, const char* addr, uint16_t port, const char* user,
                                          const char* pwd, int channel) {
    return MakeAddressed(out, 1006, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V1006_MakeConnParam2(char* out, const char* addr, uint16_t port, const char* user,
                                           const char* pwd, int channel) {
    return MakeAddressed(out, 1006, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V2060_MakeConnParam(char* out, const char* addr, uint16_t port, const char* user,
                                          const char* pwd, int channel) {
    return PLQ_F_MPI_MON_VCP_MakeConnParam(out, 2060, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V2080_MakeConnParam(char* out, const char* addr, uint16_t port, const char* user,
                                          const char* pwd, int channel) {
    return MakeAddressed(out, 2080, addr, port, user, pwd, channel);
}

// ---- readers ----

namespace {

// Reads the five values of an addressed text in order; stops at the first missing one.
int ReadAddressed(PLQ_S_MPI_MON_VCP_TABLE* table, char* addr, uint16_t* port, char* user, char* pwd, int* channel) {
    if (!PLQ_F_MPI_MON_VCP_GetString(table, PLQ_VCP_KEY_DevIp, PLQ_VCP_ADDR_SIZE, addr)) return 0;
    int16_t shortPort = 0;
    if (!PLQ_F_MPI_MON_VCP_GetShort(table, PLQ_VCP_KEY_DevPort, &shortPort)) return 0;
    if (port) *port = static_cast<uint16_t>(shortPort);
    if (!PLQ_F_MPI_MON_VCP_GetString(table, PLQ_VCP_KEY_DevUserName, PLQ_VCP_USER_SIZE, user)) return 0;
    if (!PLQ_F_MPI_MON_VCP_GetString(table, PLQ_VCP_KEY_DevUserPwd, PLQ_VCP_PWD_SIZE, pwd)) return 0;
    if (!PLQ_F_MPI_MON_VCP_GetInt(table, PLQ_VCP_KEY_DevChNo, channel)) return 0;
    return 1;
}

// Common body of the addressed readers. With needVendor set, the text must hold VendorId even when
// vendor is null, in which case the value is only checked for. Without it the vendor is ignored,
// whichever it is.
int ReadWithVendor(const char* text, bool needVendor, int* vendor, char* addr, uint16_t* port, char* user,
                   char* pwd, int* channel) {
    PLQ_S_MPI_MON_VCP_TABLE* table = PLQ_F_MPI_MON_VCP_CreateKeyTable();
    if (!table) return 0;
    int ok = PLQ_F_MPI_MON_VCP_ParseText(table, text);
    if (ok && needVendor) ok = PLQ_F_MPI_MON_VCP_GetInt(table, PLQ_VCP_KEY_VendorId, vendor);
    if (ok) ok = ReadAddressed(table, addr, port, user, pwd, channel);
    PLQ_F_MPI_MON_VCP_DestroyKeyTable(table);
    return ok;
}

}  // namespace

int PLQ_F_MPI_MON_VCP_QVSP_GetConnParam(const char* text, char* addr, uint16_t* port, char* user, char* pwd,
                                        int* channel) {
    return ReadWithVendor(text, false, nullptr, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V1006_GetConnParam(const char* text, char* addr, uint16_t* port, char* user, char* pwd,
                                         int* channel) {
    return ReadWithVendor(text, false, nullptr, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V1006_GetConnParam2(const char* text, char* addr, uint16_t* port, char* user, char* pwd,
                                          int* channel) {
    return ReadWithVendor(text, false, nullptr, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_V2080_GetConnParam(const char* text, char* addr, uint16_t* port, char* user, char* pwd,
                                         int* channel) {
    return ReadWithVendor(text, false, nullptr, addr, port, user, pwd, channel);
}

// Needs only DevId and DevChNo; devId may already be written when the channel turns out to be
// missing.
int PLQ_F_MPI_MON_VCP_V1004_GetConnParam(const char* text, int* devId, int* channel) {
    PLQ_S_MPI_MON_VCP_TABLE* table = PLQ_F_MPI_MON_VCP_CreateKeyTable();
    if (!table) return 0;
    int ok = PLQ_F_MPI_MON_VCP_ParseText(table, text);
    if (ok) ok = PLQ_F_MPI_MON_VCP_GetInt(table, PLQ_VCP_KEY_DevId, devId);
    if (ok) ok = PLQ_F_MPI_MON_VCP_GetInt(table, PLQ_VCP_KEY_DevChNo, channel);
    PLQ_F_MPI_MON_VCP_DestroyKeyTable(table);
    return ok;
}

int PLQ_F_MPI_MON_VCP_GetConnParam(const char* text, int* vendor, char* addr, uint16_t* port, char* user,
                                   char* pwd, int* channel) {
    return ReadWithVendor(text, true, vendor, addr, port, user, pwd, channel);
}

int PLQ_F_MPI_MON_VCP_GetConnParamNoVendor(const char* text, char* addr, uint16_t* port, char* user, char* pwd,
                                           int* channel) {
    return ReadWithVendor(text, true, nullptr, addr, port, user, pwd, channel);
}
