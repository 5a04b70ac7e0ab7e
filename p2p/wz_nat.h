#pragma once
// The process-wide P2P client as free functions. Init and uninit are counted:
// the first init starts the client, later ones only add a user; the last uninit
// stops it. Results are those of NatClientState (NatClient.h).
#include <cstdint>
#include <string>

#include "NatClient.h"

extern "C" {

struct NatClientCallbacks {
    void (*connected)(int conn_id);
    void (*closed)(int conn_id, int reason);
    void (*data)(int conn_id, const uint8_t* data, int len);
    void (*typed_data)(int conn_id, int dtype, const uint8_t* data, int len);
    void (*fragmented_data)(int conn_id, int dtype, int ext, const uint8_t* data, int len);
    int (*login_check)(int conn_id, const char* user, const char* passwd);
    void (*login_result)(int conn_id, int ret);
};

int wz_nat_init(const char* server_host, int server_port, const char* own_id, int local_port,
                const NatClientCallbacks* callbacks);
int wz_nat_uninit();
int wz_nat_get_status();
int wz_nat_connect(const char* peer_id, int wait);
void wz_nat_close(int conn_id);
int wz_nat_send(int conn_id, const void* data, int len);
int wz_nat_send_typed(int conn_id, int dtype, const void* data, int len);
int wz_nat_send_dtype(int conn_id, int dtype, const void* data, int len);
int wz_nat_send_fragments(int conn_id, int dtype, int ext, const void* data, int len, int wait);
int wz_nat_send_large(int conn_id, const void* data, int len, int wait);
int wz_nat_login(int conn_id, const char* user, const char* password);
int wz_nat_get_conn_count();
int wz_nat_set_attach_param(const void* data, int len);
// text_out, when given, receives the 36-byte text of the reply (at most 35 characters and a terminator).
int wz_nat_query_attach_param(const char* id, void* out, int cap, char* text_out);
int wz_nat_query_attach_param_ex(const char* host, int port, int timeout_s, const char* id, void* out, int cap,
                                 char* text_out);
// The IPv4 text of the first interface with an address, "0.0.0.0" when none.
const char* wz_nat_get_local_ip();

}  // extern "C"

namespace p2p {

// Settings of the rendezvous service: no built-in host (empty: the client reports
// "not connected"), port 8000 by default.
inline constexpr const char* kP2pServerHost = "P2pServerHost";
inline constexpr const char* kP2pServerPort = "P2pServerPort";
constexpr int kDefaultServerPort = 8000;
// "1": the process-wide client opens records for peers' connection requests
// (off by default: this program only initiates).
inline constexpr const char* kP2pAcceptIncoming = "P2pAcceptIncoming";
void ServerFromSettings(std::string* host, int* port);

// The configuration the process-wide client starts with (tests shrink its clock,
// pick loopback interfaces, allow incoming requests).
void SetProcessNatConfig(const NatConfig& config);
NatConfig ProcessNatConfig();
// Users counted by wz_nat_init / wz_nat_uninit.
int ProcessNatUsers();

}  // namespace p2p
