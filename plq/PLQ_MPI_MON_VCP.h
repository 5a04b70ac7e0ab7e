#pragma once
// Connection-parameter texts: comma-separated key=value pairs that describe how
// a camera is reached. A key table holds the known key names, the values in the
// order they were set and the assembled text. The texts carry passwords: they
// are never logged.
#include <cstdint>

enum {
    PLQ_VCP_KEY_MAX = 50,        // key slots and value entries
    PLQ_VCP_KEY_NAME_SIZE = 32,  // per key name, terminator included
    PLQ_VCP_TEXT_SIZE = 1024,    // assembled text, terminator included
    PLQ_VCP_VALUE_SIZE = 512,    // per value, terminator included
    PLQ_VCP_PARSE_KEY_MAX = 64,  // keys this long or longer are skipped when parsing
};

// Key indexes.
enum {
    PLQ_VCP_KEY_VendorId = 0,
    PLQ_VCP_KEY_DevIp = 1,
    PLQ_VCP_KEY_DevPort = 2,
    PLQ_VCP_KEY_DevUserName = 3,
    PLQ_VCP_KEY_DevUserPwd = 4,
    PLQ_VCP_KEY_DevChNo = 5,
    PLQ_VCP_KEY_DevId = 6,
    PLQ_VCP_KEY_DevStreamNo = 7,
    PLQ_VCP_KEY_RtspUrl = 8,
    PLQ_VCP_KEY_SipUrl = 9,
    PLQ_VCP_KEY_HttpUrl = 10,
    PLQ_VCP_KEY_COUNT = 11,
};

// Reader output sizes.
enum {
    PLQ_VCP_ADDR_SIZE = 40,
    PLQ_VCP_USER_SIZE = 64,
    PLQ_VCP_PWD_SIZE = 64,
};

struct PLQ_S_MPI_MON_VCP_VALUE {
    int32_t iKeyIndex;
    char szValue[PLQ_VCP_VALUE_SIZE];
};

struct PLQ_S_MPI_MON_VCP_TABLE {
    char szKeyName[PLQ_VCP_KEY_MAX][PLQ_VCP_KEY_NAME_SIZE];
    char szParamText[PLQ_VCP_TEXT_SIZE];
    PLQ_S_MPI_MON_VCP_VALUE* apValue[PLQ_VCP_KEY_MAX];
    int32_t iValueNum;
};

PLQ_S_MPI_MON_VCP_TABLE* PLQ_F_MPI_MON_VCP_CreateKeyTable();
void PLQ_F_MPI_MON_VCP_DestroyKeyTable(PLQ_S_MPI_MON_VCP_TABLE* in_pTable);
void PLQ_F_MPI_MON_VCP_ClearValues(PLQ_S_MPI_MON_VCP_TABLE* in_pTable);
// 1 stored and appended to the text, 0 refused (text and entries unchanged).
// A value containing "," is refused: it would split into another pair.
int PLQ_F_MPI_MON_VCP_SetValue(PLQ_S_MPI_MON_VCP_TABLE* in_pTable, int in_iKeyIndex, const char* in_pValue);
// 1 when every recognised pair was stored; unknown and overlong pairs are skipped.
int PLQ_F_MPI_MON_VCP_ParseText(PLQ_S_MPI_MON_VCP_TABLE* in_pTable, const char* in_pText);
const char* PLQ_F_MPI_MON_VCP_GetParamText(PLQ_S_MPI_MON_VCP_TABLE* in_pTable);
// The first entry set under that key; null when none.
const char* PLQ_F_MPI_MON_VCP_FindValue(PLQ_S_MPI_MON_VCP_TABLE* in_pTable, int in_iKeyIndex);
int PLQ_F_MPI_MON_VCP_GetInt(PLQ_S_MPI_MON_VCP_TABLE* in_pTable, int in_iKeyIndex, int* out_pValue);
int PLQ_F_MPI_MON_VCP_GetShort(PLQ_S_MPI_MON_VCP_TABLE* in_pTable, int in_iKeyIndex, int16_t* out_pValue);
int PLQ_F_MPI_MON_VCP_GetString(PLQ_S_MPI_MON_VCP_TABLE* in_pTable, int in_iKeyIndex, int in_iBufSize,
                                char* out_pBuf);

// Makers: out_pConnParam must hold PLQ_VCP_TEXT_SIZE bytes; 1 written, 0 failed
// (buffer untouched).
int PLQ_F_MPI_MON_VCP_MakeConnParam(char* out_pConnParam, int in_iVendorId, const char* in_pAddr, uint16_t in_usPort,
                                    const char* in_pUser, const char* in_pPwd, int in_iChannel);
int PLQ_F_MPI_MON_VCP_V1004_MakeConnParam(char* out_pConnParam, int in_iDevId, int in_iChannel);
int PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(char* out_pConnParam, const char* in_pAddr, uint16_t in_usPort,
                                         const char* in_pUser, const char* in_pPwd, int in_iChannel);
int PLQ_F_MPI_MON_VCP_V1006_MakeConnParam(char* out_pConnParam, const char* in_pAddr, uint16_t in_usPort,
                                          const char* in_pUser, const char* in_pPwd, int in_iChannel);
int PLQ_F_MPI_MON_VCP_V1006_MakeConnParam2(char* out_pConnParam, const char* in_pAddr, uint16_t in_usPort,
                                           const char* in_pUser, const char* in_pPwd, int in_iChannel);
int PLQ_F_MPI_MON_VCP_V2060_MakeConnParam(char* out_pConnParam, const char* in_pAddr, uint16_t in_usPort,
                                          const char* in_pUser, const char* in_pPwd, int in_iChannel);
int PLQ_F_MPI_MON_VCP_V2080_MakeConnParam(char* out_pConnParam, const char* in_pAddr, uint16_t in_usPort,
                                          const char* in_pUser, const char* in_pPwd, int in_iChannel);

// Readers: 1 when the text parsed and every listed key had a value. Address
// buffers hold PLQ_VCP_ADDR_SIZE bytes, user and password PLQ_VCP_USER_SIZE.
int PLQ_F_MPI_MON_VCP_QVSP_GetConnParam(const char* in_pConnParam, char* out_pAddr, uint16_t* out_pPort,
                                        char* out_pUser, char* out_pPwd, int* out_pChannel);
int PLQ_F_MPI_MON_VCP_V1006_GetConnParam(const char* in_pConnParam, char* out_pAddr, uint16_t* out_pPort,
                                         char* out_pUser, char* out_pPwd, int* out_pChannel);
int PLQ_F_MPI_MON_VCP_V1006_GetConnParam2(const char* in_pConnParam, char* out_pAddr, uint16_t* out_pPort,
                                          char* out_pUser, char* out_pPwd, int* out_pChannel);
int PLQ_F_MPI_MON_VCP_V2080_GetConnParam(const char* in_pConnParam, char* out_pAddr, uint16_t* out_pPort,
                                         char* out_pUser, char* out_pPwd, int* out_pChannel);
int PLQ_F_MPI_MON_VCP_V1004_GetConnParam(const char* in_pConnParam, int* out_pDevId, int* out_pChannel);
int PLQ_F_MPI_MON_VCP_GetConnParam(const char* in_pConnParam, int* out_pVendorId, char* out_pAddr,
                                   uint16_t* out_pPort, char* out_pUser, char* out_pPwd, int* out_pChannel);
int PLQ_F_MPI_MON_VCP_GetConnParamNoVendor(const char* in_pConnParam, char* out_pAddr, uint16_t* out_pPort,
                                           char* out_pUser, char* out_pPwd, int* out_pChannel);
