#pragma once
// An audio output queue on SDL2: the owner allocates buffers, fills and enqueues
// them; the device's pull callback plays the enqueued buffers in order and hands
// every played buffer back to the owner's run loop, where the owner's output
// callback refills it. A queue plays exactly the bytes it is given: while it has
// nothing enqueued the device waits (briefly) and then plays silence.
//
// Only 16-bit signed packed linear PCM (mono or stereo) is playable; any other
// format fails at creation with 'fmt?'. When no audio device can be opened (a
// machine without sound), that is logged once per process and the queue runs
// without a device: enqueued buffers are kept and never played.
//
// Threads: the owner's thread creates the queue and runs its AudioRunLoop; the
// device callback runs on SDL's audio thread; start, stop, pause and enqueue may
// come from any thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace host {

constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kAudioFormatLinearPCM = FourCC("lpcm");
constexpr uint32_t kAudioFormatAMR = FourCC("samr");
constexpr uint32_t kAudioFormatMPEG4AAC = FourCC("aac ");
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 4;
constexpr uint32_t kAudioFormatFlagIsPacked = 8;

// Statuses: 0 is success; errors are four-character codes.
constexpr int32_t kAudioOk = 0;
constexpr int32_t kAudioErrUnsupportedFormat = int32_t(FourCC("fmt?"));
constexpr int32_t kAudioErrInvalidParameter = int32_t(FourCC("prm?"));
constexpr int32_t kAudioErrBufferEmpty = int32_t(FourCC("qemp"));
constexpr int32_t kAudioErrDisposed = int32_t(FourCC("dspd"));

struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};

struct AudioQueueBuffer {
    uint8_t* audioData = nullptr;
    uint32_t audioDataBytesCapacity = 0;
    uint32_t audioDataByteSize = 0;  // bytes to play
};

// Work posted to one thread, run by that thread's run() loop. Sources (queues)
// attach to it; run() returns when none is attached.
class AudioRunLoop {
public:
    // Runs posted work; after every piece of work and every wake() it asks
    // shouldExit. Returns when that answers true or no source is attached.
    void run(const std::function<bool()>& shouldExit);
    void post(const void* source, std::function<void()> work);
    // Makes run() ask shouldExit again (from any thread).
    void wake();
    void addSource(const void* source);
    // Drops the source's pending work.
    void removeSource(const void* source);

private:
    struct Work {
        const void* source;
        std::function<void()> fn;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Work> m_work;
    std::vector<const void*> m_sources;
    bool m_woken = false;
};

class AudioQueue {
public:
    using OutputCallback = std::function<void(AudioQueue& queue, AudioQueueBuffer* buffer)>;
    using RunningListener = std::function<void(bool running)>;

    // AudioQueueNew: an output queue whose played buffers come back to `callback`
    // on `loop`. The loop must outlive the queue.
    static int32_t newOutput(const AudioStreamDescription& format, OutputCallback callback, AudioRunLoop& loop,
                             std::unique_ptr<AudioQueue>* out);
    // Dispose: stops at once and frees the buffers.
    ~AudioQueue();
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    int32_t allocateBuffer(uint32_t capacity, AudioQueueBuffer** out);
    int32_t enqueueBuffer(AudioQueueBuffer* buffer);
    // Opens the device on the first start; plays the enqueued buffers.
    int32_t start();
    int32_t pause();
    // Immediate: closes the device at once; enqueued buffers are dropped.
    int32_t stop();
    // The is-running property: told on every change, on the changing thread.
    int32_t addRunningListener(RunningListener listener);
    bool isRunning() const;
    int32_t setVolume(float volume);  // 0 .. 1

    // Devices of this process that are open (tests).
    static int openDevices();

private:
    struct Impl;
    explicit AudioQueue(std::unique_ptr<Impl> impl);
    std::shared_ptr<Impl> m;
};

}  // namespace host
