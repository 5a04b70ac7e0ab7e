/*
 * Pulls encoded frames from a data source, turns them into what an output queue can play and keeps
 * three buffers circulating through that queue. StartQueue primes the buffers: the first non-empty
 * frame fixes the format and creates the queue, and the queue starts once all three have had a
 * frame. From then on OutputCallback refills each buffer the queue hands back, with the next frame
 * or with silence. Priming and callbacks share the ADPCM state, so frames must be decoded in the
 * order they are pulled. Muting during priming holds buffers back, and unmuting posts them to the
 * output's thread.
 */
#include "AudioPlayer.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "VORudero/AllStreamParser/StreamRecords.h"
#include "VORudero/G711.h"

using host::AudioQueue;
using host::AudioQueueBuffer;
using host::AudioStreamDescription;

namespace {

constexpr uint32_t kLinearFlags = host::kAudioFormatFlagIsSignedInteger | host::kAudioFormatFlagIsPacked;  // 12

void logError(const char* operation, int32_t status) {
    VOR_LOG_ERROR("Error: %s (%s)", operation, AudioStatusText(status).c_str());
}

}  // namespace

bool AudioStreamFormatForCodec(uint32_t codecType, AudioStreamDescription* f) {
    if (f == nullptr) return false;
    // Built in a local, so an unknown codec type leaves the caller's description untouched.
    AudioStreamDescription d{};
    d.channelsPerFrame = 1;
    switch (codecType) {
        case 10:  // 16-bit linear PCM, like the decoded kinds
        case 11:
        case 15:
            d.formatID = host::kAudioFormatLinearPCM;
            d.formatFlags = kLinearFlags;
            d.sampleRate = 8000;
            d.framesPerPacket = 1;
            d.bitsPerChannel = 16;
            // 16 / 8 * 1 = 2 bytes per frame, so at 8000 Hz AudioBufferSize gives 2 * 8000 = 16000
            // bytes.
            d.bytesPerFrame = d.bitsPerChannel / 8 * d.channelsPerFrame;
            d.bytesPerPacket = d.bytesPerFrame;
            break;
        case 12:
        case 13:
        case 14:
            d.formatID = codecType == 14 ? host::kAudioFormatMPEG4AAC : host::kAudioFormatAMR;
            d.sampleRate = codecType == 12 ? 8000 : 16000;
            d.bytesPerPacket = 21;
            d.framesPerPacket = 10;
            d.bytesPerFrame = 21;
            d.bitsPerChannel = codecType == 12 ? 8 : 16;
            break;
        default:
            return false;
    }
    *f = d;
    return true;
}

uint32_t AudioBufferSize(const AudioStreamDescription& f) {
    return f.bytesPerFrame * uint32_t(std::ceil(f.sampleRate * 1.0));
}

std::string AudioStatusText(int32_t status) {
    const uint32_t u = uint32_t(status);
    // Highest byte first, so 0x666D743F reads 'fmt?'. A small code such as -50 has unprintable
    // bytes (0xFF...) and comes out as decimal.
    const char c[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    bool printable = true;
    // The cast matters: isprint is undefined for a negative char other than EOF.
    for (char ch : c) printable = printable && std::isprint(static_cast<unsigned char>(ch));
    char text[32];
    if (printable) std::snprintf(text, sizeof text, "'%c%c%c%c'", c[0], c[1], c[2], c[3]);
    else if (status > -200000 && status < 200000) std::snprintf(text, sizeof text, "%d", status);
    else std::snprintf(text, sizeof text, "0x%x", u);
    return text;
}

// The codec type stays as it was after decoding, so a frame must pass through here only once; a
// second pass would take the PCM for encoded bytes.
void PrepareAudioFrame(AudioFrame& frame, ImaAdpcmState& imaState) {
    if (frame.payload.empty()) return;
    const size_t n = frame.payload.size();
    if (frame.codecType == CODEC_G711A) {
        // Sized from the frame: any length decodes without overrunning.
        std::vector<uint8_t> pcm(2 * n);
        std::vector<int16_t> samples(n);
        G711ADecode(frame.payload.data(), n, samples.data());
        std::memcpy(pcm.data(), samples.data(), pcm.size());
        frame.payload = std::move(pcm);
    } else if (frame.codecType == CODEC_IMA_ADPCM) {
        // Each ADPCM byte holds two 4-bit samples, so 160 bytes give at most 320 samples, or 640
        // bytes of PCM. Only the count the decoder reports is copied.
        std::vector<int16_t> samples(2 * n);
        const size_t got = ImaAdpcmDecode(frame.payload.data(), n, samples.data(), &imaState);
        std::vector<uint8_t> pcm(2 * got);
        std::memcpy(pcm.data(), samples.data(), pcm.size());
        frame.payload = std::move(pcm);
    }
}

// ---- the core ----

AudioPlayer::AudioPlayer(host::AudioRunLoop& loop) : m_loop(loop) {}

AudioPlayer::~AudioPlayer() {
    // The tag goes first, so a SetMute that reads it from here on posts nothing. The queue is then
    // destroyed while the members its callback uses still exist.
    m_queueTag = nullptr;
    m_queue.reset();
}

void AudioPlayer::SetDataSource(AudioDataSource* source) {
    std::lock_guard<std::mutex> l(m_sourceMutex);
    m_dataSource = source;
}

std::optional<AudioFrame> AudioPlayer::nextFrame() {
    // Held across the source's call, which is what makes SetDataSource(nullptr) wait for it. The
    // mutex is not recursive, so getAudioData must not call SetDataSource on this player.
    std::lock_guard<std::mutex> l(m_sourceMutex);
    if (m_dataSource == nullptr) return std::nullopt;
    return m_dataSource->getAudioData();
}

void AudioPlayer::SetMute(bool mute) {
    // Stored before the post, because EnqueueHeldBuffers does nothing while the player is muted.
    m_mute = mute;
    VOR_LOG_DEBUG("AudioPlayer SetMute()");
    // Buffers primed while muted are kept back; unmuted, they go to the queue
    // (on the output's thread), or the output would never call back again.
    if (!mute) {
        if (const void* q = m_queueTag.load()) m_loop.post(q, [this] { EnqueueHeldBuffers(); });
    }
}

void AudioPlayer::EnqueueHeldBuffers() {
    // The mute is read again here, since it may have been set anew between the post and this run.
    if (!m_queue || m_mute) return;
    for (int i = 0; i < kNumberBuffers; ++i) {
        if (!m_held[i]) continue;
        // Cleared as the buffer goes out, so a second unmute cannot enqueue it twice.
        m_held[i] = false;
        m_queue->enqueueBuffer(m_buffers[i]);
    }
}

bool AudioPlayer::SetupNewQueue() {
    VOR_LOG_INFO("SetupNewQueue");
    // The queue stays local until every step has succeeded; an early return destroys it and leaves
    // m_queue null.
    std::unique_ptr<AudioQueue> q;
    int32_t s = AudioQueue::newOutput(
        m_format, [this](AudioQueue&, AudioQueueBuffer* b) { OutputCallback(b); }, m_loop, &q);
    if (s != host::kAudioOk) {
        logError("AudioQueueNew failed", s);
        return false;
    }
    m_bufferSize = AudioBufferSize(m_format);
    for (auto& b : m_buffers) {
        if ((s = q->allocateBuffer(m_bufferSize, &b)) != host::kAudioOk) {
            logError("AudioQueueAllocateBuffer failed", s);
            return false;
        }
    }
    if ((s = q->addRunningListener([this](bool running) { m_running = running ? 1 : 0; })) != host::kAudioOk) {
        logError("adding property listener", s);
        return false;
    }
    if ((s = q->setVolume(1.0f)) != host::kAudioOk) {
        logError("set queue volume", s);
        return false;
    }
    m_queue = std::move(q);
    // Published last, so other threads see a tag only for a queue that is fully set up.
    m_queueTag = m_queue.get();
    return true;
}

bool AudioPlayer::StartQueue(std::mutex& frameLock, const std::function<bool(std::chrono::milliseconds)>& waitForStop) {
    int filled = 0;
    // The index advances only after a non-empty frame; an empty poll retries the same buffer.
    for (int i = 0; i < kNumberBuffers;) {
        {
            // Taken before the source's mutex inside nextFrame, and released before the wait
            // below, so other users of the lock are not held up between polls.
            std::unique_lock<std::mutex> l(frameLock);
            std::optional<AudioFrame> frame = nextFrame();
            if (frame && !frame->payload.empty()) {
                PrepareAudioFrame(*frame, m_imaState);
                if (!m_queue) {
                    // A codec type without a format leaves it empty, and the set-up fails.
                    m_format = AudioStreamDescription{};
                    AudioStreamFormatForCodec(frame->codecType, &m_format);
                    if (!SetupNewQueue()) {
                        // These may point into the queue that the failed set-up has just
                        // destroyed.
                        for (auto& b : m_buffers) b = nullptr;
                        return false;
                    }
                }
                AudioQueueBuffer* b = m_buffers[i];
                b->audioDataByteSize = 0;
                std::memset(b->audioData, 0, b->audioDataBytesCapacity);
                if (frame->payload.size() <= b->audioDataBytesCapacity) {
                    std::memcpy(b->audioData, frame->payload.data(), frame->payload.size());
                    b->audioDataByteSize = uint32_t(frame->payload.size());
                    ++filled;
                }
                if (b->audioDataByteSize > 0) {
                    // A held buffer keeps its data until EnqueueHeldBuffers passes it on.
                    if (m_mute) m_held[i] = true;
                    else m_queue->enqueueBuffer(b);
                }
                ++i;
                continue;
            }
            VOR_LOG_DEBUG("StartQueue Get Null Frame,%d", filled);
        }
        if (waitForStop(kPrimingRetry)) return false;
    }
    m_queue->start();
    return true;
}

void AudioPlayer::OutputCallback(AudioQueueBuffer* b) {
    std::optional<AudioFrame> frame = nextFrame();
    if (!frame || frame->payload.empty()) {
        VOR_LOG_DEBUG("Get NULL FRAME");
        // The buffer must go back even without data: one that is not enqueued again gets no
        // further callback, and with all three lost the output would fall silent for good.
        EnqueueSilence(b);
        return;
    }
    PrepareAudioFrame(*frame, m_imaState);
    b->audioDataByteSize = 0;
    std::memset(b->audioData, 0, b->audioDataBytesCapacity);
    // A payload larger than the buffer is dropped whole rather than cut, and silence plays
    // instead. With 16000 bytes, 8000 A-law bytes just fit once decoded.
    if (frame->payload.size() <= b->audioDataBytesCapacity) {
        std::memcpy(b->audioData, frame->payload.data(), frame->payload.size());
        b->audioDataByteSize = uint32_t(frame->payload.size());
    }
    if (b->audioDataByteSize > 0) m_queue->enqueueBuffer(b);
    else EnqueueSilence(b);
}

void AudioPlayer::EnqueueSilence(AudioQueueBuffer* b) {
    // m_bufferSize is the size the buffers were allocated with, so this stays in bounds. Zeros are
    // silence in signed PCM: 16000 of them last one second.
    std::memset(b->audioData, 0, m_bufferSize);
    b->audioDataByteSize = m_bufferSize;
    m_queue->enqueueBuffer(b);
    VOR_LOG_DEBUG("填充空数据");
}

void AudioPlayer::StopQueue() {
    VOR_LOG_INFO("AudioPlayer::StopQueue");
    if (!m_queue) return;
    // The queue object is kept, so HasQueue stays true; m_running changes when the running
    // listener reports it.
    if (m_queue->stop() != host::kAudioOk) VOR_LOG_ERROR("ERROR STOPPING QUEUE!");
}

void AudioPlayer::PauseQueue() {
    VOR_LOG_INFO("PauseQueue");
    if (m_queue) m_queue->pause();
    m_running = 0;
}

void AudioPlayer::ResumeQueue() {
    VOR_LOG_INFO("ResumeQueue");
    // Set even when there is no queue yet, so IsRunning then reflects the request rather than
    // actual output.
    m_running = 1;
    if (m_queue) m_queue->start();
}
