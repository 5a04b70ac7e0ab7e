#pragma once
// A protocol object that reaches no device: every operation IUSParser leaves
// without a body does nothing (Prepare and StartStream report success, the rest
// 0), and the status is whatever was set last.
// Test doubles derive from it and override only what their test drives; the
// interface's own defaults stay untouched.
#include <atomic>

#include "VORudero/AllStreamParser/IUSParser.h"

namespace kit {

class InertParser : public IUSParser {
public:
    int InitConnect(char*, int) override { return 0; }
    int Prepare(char*, int, char*, char*, int, int) override { return 1; }
    int StartStream() override { return 1; }
    void StopStream() override { m_status = Statue_STOPPED; }
    int GetStatus() override { return m_status; }
    void SetStatus(int s) override { m_status = s; }
    int ClearAllList() override { return 0; }
    int DoPtzControl(int, int, int) override { return 0; }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 0; }
    int GetDeviceChanelInfo() override { return 0; }
    int PlayVideoFile(VideoFileInfo) override { return 0; }
    int SeekPlayBack(TimeInfo) override { return 0; }
    int PausePlayBack() override { return 0; }
    int ResumePlayBack() override { return 0; }
    int SearchVideoFile(TimeInfo, TimeInfo, int, int) override { return 0; }
    int GetVideoFrameLeft() override { return 0; }

protected:
    // Set from the test's thread and the player's.
    std::atomic<int> m_status{Statue_READY};
};

}  // namespace kit
