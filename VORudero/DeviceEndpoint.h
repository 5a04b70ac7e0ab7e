#pragma once
// Where a player connects: one channel of one device, as the pages hand it over.
// Made from a device record (RMPDeviceItem::endpoint) so the player and the
// protocol classes stay free of the application's dictionaries.
#include <string>

struct DeviceEndpoint {
    std::string address;   // host name, dotted address or device identifier
    int port = 0;
    std::string user;
    std::string password;  // never logged
    int channel = 0;       // counted from 0
    int streamType = 0;    // 0 main stream, 1 sub stream
    int settingPort = 0;   // configuration requests
    int playerType = 0;    // the edition's protocol class

    // "<address>/CH<channel from 1>".
    std::string channelName() const { return address + "/CH" + std::to_string(channel + 1); }
};
