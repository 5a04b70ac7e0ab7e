#pragma once
// The core of an audio output: one output queue with three buffers of one second
// each, fed one frame per buffer from a data source that it pulls. G.711 A-law
// (codec 11) and IMA ADPCM (15) are decoded to 16-bit PCM here; the first frame's
// codec type fixes the queue's format for the output's whole life.
//
// Threads: priming, the output callback and the queue's stop run on the output's
// own thread (the one that runs its AudioRunLoop); mute, data source and pause
// may change from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VORudero/ImaAdpcm.h"
#include "host/AudioQueue.h"

// One audio frame handed to the output, which owns it from then on.
struct AudioFrame {
    std::vector<uint8_t> payload;
    uint32_t codecType = 0;
};

class AudioDataSource {
public:
    virtual ~AudioDataSource() = default;
    // The next frame, or nothing. Called on the output's thread.
    virtual std::optional<AudioFrame> getAudioData() = 0;
};

// The queue format that a codec type fixes; false for a type that has none.
bool AudioStreamFormatForCodec(uint32_t codecType, host::AudioStreamDescription* format);
// Bytes of one second of audio in that format.
uint32_t AudioBufferSize(const host::AudioStreamDescription& format);
// A status as a log shows it: 'abcd' when all four bytes are printable, else
// decimal in -200000..199999, else hexadecimal.
std::string AudioStatusText(int32_t status);
// Decodes an A-law or IMA ADPCM payload to 16-bit PCM in place; other codec
// types stay as they are. The ADPCM state carries over to the next frame.
void PrepareAudioFrame(AudioFrame& frame, ImaAdpcmState& imaState);

class AudioPlayer {
public:
    static constexpr int kNumberBuffers = 3;
    // Wait of priming between two empty polls of the data source.
    static constexpr std::chrono::milliseconds kPrimingRetry{5};

    // Output callbacks arrive on `loop`, which must outlive the core.
    explicit AudioPlayer(host::AudioRunLoop& loop);
    ~AudioPlayer();  // disposes of the queue at once
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Not owned. Set to null, it waits for a data-source call in progress, after
    // which the source is never called again.
    void SetDataSource(AudioDataSource* source);
    void SetDelegate(void* delegate) { m_delegate = delegate; }
    void* Delegate() const { return m_delegate; }
    void SetMute(bool mute);
    bool IsMute() const { return m_mute; }
    bool IsRunning() const { return m_running != 0; }

    // Priming: fills the three buffers (setting up the queue at the first frame)
    // and starts the queue. `frameLock` is held around the handling of each
    // frame; `waitForStop` waits up to the given time and answers whether a stop
    // was asked. False when priming ended without starting the queue.
    bool StartQueue(std::mutex& frameLock, const std::function<bool(std::chrono::milliseconds)>& waitForStop);
    // Stops the queue at once (not after the queued buffers).
    void StopQueue();
    void PauseQueue();
    void ResumeQueue();

    bool HasQueue() const { return m_queue != nullptr; }
    uint32_t BufferSize() const { return m_bufferSize; }
    const host::AudioStreamDescription& StreamFormat() const { return m_format; }
    const host::AudioQueue* Queue() const { return m_queue.get(); }

private:
    std::optional<AudioFrame> nextFrame();
    bool SetupNewQueue();
    void OutputCallback(host::AudioQueueBuffer* buffer);
    void EnqueueSilence(host::AudioQueueBuffer* buffer);
    void EnqueueHeldBuffers();

    std::atomic<bool> m_mute{true};
    uint32_t m_bufferSize = 0;
    std::unique_ptr<host::AudioQueue> m_queue;
    std::atomic<const void*> m_queueTag{nullptr};  // m_queue, for other threads
    host::AudioQueueBuffer* m_buffers[kNumberBuffers] = {};
    host::AudioStreamDescription m_format{};
    std::atomic<int32_t> m_running{0};
    std::mutex m_sourceMutex;  // the data source and calls to it
    AudioDataSource* m_dataSource = nullptr;
    std::atomic<void*> m_delegate{nullptr};

    host::AudioRunLoop& m_loop;
    ImaAdpcmState m_imaState{};  // zeroed at creation, carried across frames
    // Buffers primed while muted, kept out of the queue until unmuted (output thread).
    bool m_held[kNumberBuffers] = {};
};
