#pragma once
// The four lists of a protocol class (video and audio frames, alarms, record
// files) and the interface's one-line operations on them. A class that filters
// one (alarms only while live, say) overrides that operation. A class whose audio
// the player should play reports its audio list in GetAudioFrameLeft; the
// interface's 0 keeps the player from starting audio at all.
// Beside them, the steps every class's InitConnect shares: the address it keeps
// and the fresh socket of the next session.
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/AllStreamParser/RecordLists.h"
#include "base/SysLayer.h"

class ListedParser : public IUSParser {
public:
    FrameInfo* GetNextFrame() override { return m_videoList.GetNextNote(); }
    FrameInfo* GetNextKeyFrame() override { return GetNextFrame(); }
    int GetVideoFrameLeft() override { return m_videoList.GetLeftSize(); }
    FrameInfo* GetNextAudioFrame() override { return m_audioList.GetNextNote(); }
    VideoFileInfo* GetNextVideoFile() override { return m_fileList.GetNextNote(); }
    AlarmInfo* GetNextAlarm() override { return m_alarmList.GetNextNote(); }

protected:
    // Every queued record of the four lists back to its pool.
    void clearLists() {
        m_videoList.ClearDataNote();
        m_audioList.ClearDataNote();
        m_alarmList.ClearDataNote();
        m_fileList.ClearDataNote();
    }

    // The local time now, as alarms are stamped.
    static std::tm localNow() {
        const std::time_t t = std::time(nullptr);
        std::tm now{};
        localtime_r(&t, &now);
        return now;
    }
    // Queues an alarm stamped with the local time at.
    void pushAlarm(int16_t type, int16_t channel, const std::tm& at) {
        AlarmInfo* a = m_alarmList.GetFreeNote();
        *a = AlarmInfo{};  // a pooled record keeps the last alarm's fields
        a->nAlarmType = type;
        a->Channel = channel;
        a->AlarmTime = TimeInfoOf(at);
        m_alarmList.AddDataNote(a);
    }

    // InitConnect's address (at most 255 bytes of it) and port, kept as the
    // interface asks; nothing reads them, and the player never calls InitConnect.
    void keepInitTarget(const char* address, int port) {
        m_initAddress = address ? std::string(address, strnlen(address, kInitAddressMax)) : std::string();
        m_initPort = port;
    }
    // The socket the next session connects on, made afresh (InitConnect, Prepare),
    // and the status it starts in: 1 when there is a socket, else 0.
    int openSocket(std::atomic<int>& sock, int status) {
        sock = SysSocketCreate();
        SetStatus(status);
        return sock.load() >= 0 ? 1 : 0;
    }

    CFrameList m_videoList;
    CFrameList m_audioList;
    CAlarmList m_alarmList;
    CVideoFileList m_fileList;

private:
    static constexpr size_t kInitAddressMax = 255;
    std::string m_initAddress;
    int m_initPort = 0;
};
