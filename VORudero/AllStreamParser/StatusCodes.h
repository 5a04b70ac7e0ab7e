#pragma once
// Session status of a protocol object, read by the player and shown as the tile's caption.

enum SessionStatus : int {
    Statue_PAUSE = 6,
    Statue_CONNECTED = 5,
    Statue_CONNECTING = 4,
    Statue_CONNECT_FAIL = 3,
    Statue_STOPPED = 2,
    Statue_PLAYING = 1,
    Statue_READY = 0,
    Statue_PASSWORD_ERROR = -1,
    Statue_USER_ERROR = -2,
    Statue_LOGIN_FAIL = -3,
    Statue_LOGIN_LOCKED = -5,
    Statue_NET_ERROR = -9,
    Statue_NODATA_ERROR = -10,
    Statue_BUFFER_OVERFLOW = -11,
    Statue_CHANNEL_ERROR = -13,
    Statue_MAX_USER = -14,
    Statue_FILE_OVER = -15,
    Statue_NO_RIGHT = -16,
};
