#pragma once
// A protocol object for tests of the player and the pages: its Prepare can be
// held until released (or stopped), its status is set by the test, and frames
// and alarms are queued by the test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/RecordLists.h"
#include "tests/kit/InertParser.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

class ScriptedParser : public kit::InertParser {
public:
    int prepareStatus = Statue_CONNECTING;  // status set on entering Prepare (0: leave it)
    int prepareResult = 1;
    int startResult = 1;
    bool holdPrepare = false;
    std::atomic<int> prepares{0}, starts{0}, stops{0};
    bool* destroyedFlag = nullptr;
    CFrameList video;
    CFrameList audio;
    CAlarmList alarms;
    std::atomic<int> queuedOverride{-1};
    // Video goes through the list's drop rule, as a live protocol class pushes it.
    bool trimVideo = false;

    ~ScriptedParser() override {
        if (destroyedFlag) *destroyedFlag = stops > 0;
    }
    void release() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    bool waitInPrepare() {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, kit::kWaitLimit, [&] { return m_inPrepare; });
    }
    // rate: the frame rate the device announces with the frame (0: none).
    void queueVideo(const uint8_t* p, size_t n, bool key, uint32_t stamp = 0, uint32_t rate = 0) {
        FrameInfo* f = video.GetFreeNote();
        f->pContent = static_cast<char*>(std::malloc(n));
        std::memcpy(f->pContent, p, n);
        f->nLength = static_cast<uint32_t>(n);
        f->nFrameType = key ? 1 : 0;
        f->nTimeStamp = stamp;
        f->nFrameRate = rate;
        f->nCodecType = CODEC_H264;
        if (trimVideo) video.AddDataNote(f);
        else video.AddDataNoteNoTrim(f);
    }
    void queueAlarm(int16_t type, int16_t channel) {
        AlarmInfo* a = alarms.GetFreeNote();
        *a = AlarmInfo{};
        a->nAlarmType = type;
        a->Channel = channel;
        alarms.AddDataNote(a);
    }

    int Prepare(char*, int, char*, char*, int, int) override {
        ++prepares;
        if (prepareStatus) m_status = prepareStatus;
        std::unique_lock<std::mutex> l(m_mutex);
        m_inPrepare = true;
        m_stopped = false;
        m_cv.notify_all();
        if (holdPrepare) m_cv.wait(l, [&] { return m_released || m_stopped; });
        m_inPrepare = false;
        if (m_stopped) return 0;
        if (prepareResult <= 0) m_status = Statue_LOGIN_FAIL;
        return prepareResult;
    }
    int StartStream() override {
        ++starts;
        if (startResult > 0) m_status = Statue_PLAYING;
        return startResult;
    }
    void StopStream() override {
        ++stops;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_stopped = true;
            m_cv.notify_all();
        }
        m_status = Statue_STOPPED;
    }
    FrameInfo* GetNextFrame() override { return video.GetNextNote(); }
    int GetVideoFrameLeft() override { return queuedOverride >= 0 ? queuedOverride.load() : video.GetLeftSize(); }
    int GetAudioFrameLeft() override { return audio.GetLeftSize(); }
    FrameInfo* GetNextAudioFrame() override { return audio.GetNextNote(); }
    AlarmInfo* GetNextAlarm() override { return alarms.GetNextNote(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    bool m_stopped = false;
    bool m_inPrepare = false;
};

}  // namespace fakes
