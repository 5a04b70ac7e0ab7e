// Camera control: forwarded to the protocol object with the values of the call.
#include "VORudero/VORudero.h"

void VORudero::ptzControlEXWithCmd(int cmd, int data) {
    const DeviceEndpoint device = information();
    if (!m_parser || device.address.empty()) return;
    m_parser->DoPtzControlEx(cmd, data, device.channel);
}

void VORudero::ptzControlWithCmd(int cmd, int data) {
    const DeviceEndpoint device = information();
    if (!m_parser || device.address.empty()) return;
    m_parser->DoPtzControl(cmd, data, device.channel);
}
