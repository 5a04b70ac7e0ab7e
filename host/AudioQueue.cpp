/*
 * Plays queued PCM buffers through an SDL device and returns each played one to its owner's
 * thread. SDL's audio thread calls fill(), which copies from the front of queued and posts the
 * output callback to the AudioRunLoop; there the callback can refill the buffer and enqueue it
 * again. Impl::mutex guards the playback state, deviceMutex the opening and closing of one queue's
 * device, and g_sdlMutex the SDL state shared between queues. stop() changes the flags and
 * notifies cv before it closes the device, because closing waits for a fill() that may itself be
 * waiting.
 */
#include "AudioQueue.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "base/Log.h"

namespace host {

// ---- run loop ----

void AudioRunLoop::run(const std::function<bool()>& shouldExit) {
    // Takes one piece of work at a time, oldest first, and releases m_mutex around both the work
    // and shouldExit, so either may call post(), wake() or removeSource() without deadlock. An
    // empty shouldExit never ends the loop; it then runs until the last source is gone.
    std::unique_lock<std::mutex> l(m_mutex);
    for (;;) {
        if (m_sources.empty()) return;  // nothing left to run
        m_cv.wait(l, [&] { return !m_work.empty() || m_woken || m_sources.empty(); });
        if (m_sources.empty()) return;
        if (!m_work.empty()) {
            Work w = std::move(m_work.front());
            m_work.pop_front();
            l.unlock();
            w.fn();
            l.lock();
        }
        // Cleared before shouldExit is asked: a wake() that arrives during the question sets it
        // again and causes another round.
        m_woken = false;
        l.unlock();
        const bool exit = shouldExit && shouldExit();
        l.lock();
        if (exit) return;
    }
}

void AudioRunLoop::post(const void* source, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // Work from a source that is not attached is dropped, so nothing new is queued for it
        // after removeSource().
        if (std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end()) return;
        m_work.push_back({source, std::move(work)});
    }
    m_cv.notify_all();
}

void AudioRunLoop::wake() {
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_woken = true;
    }
    m_cv.notify_all();
}

void AudioRunLoop::addSource(const void* source) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_sources.push_back(source);
}

void AudioRunLoop::removeSource(const void* source) {
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
        m_work.erase(std::remove_if(m_work.begin(), m_work.end(), [&](const Work& w) { return w.source == source; }),
                     m_work.end());
    }
    m_cv.notify_all();
}

// ---- SDL device bookkeeping ----

namespace {

// A starved device waits this long for a buffer before it plays silence.
constexpr auto kStarvedWait = std::chrono::milliseconds(200);
// In sample frames: at 8000 Hz one callback covers 512 / 8000 s = 64 ms.
constexpr int kDeviceSamples = 512;

std::mutex g_sdlMutex;  // SDL's init and device opening are not thread-safe
// Counts the queues using SDL audio: the first brings the subsystem up, and the last to close
// shuts it down.
int g_sdlUsers = 0;
std::atomic<int> g_openDevices{0};
std::atomic<bool> g_noDeviceLogged{false};

bool playable(const AudioStreamDescription& f) {
    return f.formatID == kAudioFormatLinearPCM && (f.formatFlags & kAudioFormatFlagIsSignedInteger) &&
           f.bitsPerChannel == 16 && (f.channelsPerFrame == 1 || f.channelsPerFrame == 2) &&
           f.bytesPerFrame == 2 * f.channelsPerFrame && f.sampleRate >= 1000 && f.sampleRate <= 192000;
}

}  // namespace

struct AudioQueue::Impl {
    struct Buffer {
        AudioQueueBuffer pub;
        std::vector<uint8_t> storage;
    };

    AudioStreamDescription format;
    OutputCallback callback;
    AudioRunLoop* loop = nullptr;
    AudioQueue* owner = nullptr;

    std::mutex mutex;  // everything below
    std::condition_variable cv;
    // Held by pointer so that each Buffer::pub keeps its address when the vector grows; callers
    // hold that address and enqueueBuffer() looks it up.
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::deque<AudioQueueBuffer*> queued;
    uint32_t playPos = 0;  // bytes of queued.front() already played
    bool started = false;
    bool paused = false;
    float volume = 1.0f;
    std::vector<RunningListener> listeners;
    std::atomic<bool> running{false};

    std::mutex deviceMutex;  // open and close, one at a time
    SDL_AudioDeviceID device = 0;

    static void sdlCallback(void* user, Uint8* stream, int len) { static_cast<Impl*>(user)->fill(stream, len); }

    // Fills all len bytes, crossing from buffer to buffer. With len 2048 and a front buffer of
    // 3000 bytes at playPos 2000, the first pass copies 1000 bytes and hands that buffer back; the
    // second takes 1048 from a longer next one and leaves playPos at 1048. What no buffer covers
    // becomes silence.
    void fill(Uint8* stream, int len) {
        std::unique_lock<std::mutex> l(mutex);
        size_t off = 0;
        const size_t total = size_t(std::max(len, 0));
        while (off < total) {
            if (!started || paused || queued.empty()) {
                // New data or the end of a pause continues the copy, stop() ends it at once, and a
                // timeout leaves the rest to silence.
                if (!cv.wait_for(l, kStarvedWait, [&] { return (started && !paused && !queued.empty()) || !started; }) ||
                    !started)
                    break;
                continue;
            }
            AudioQueueBuffer* b = queued.front();
            const size_t n = std::min<size_t>(total - off, b->audioDataByteSize - playPos);
            std::memcpy(stream + off, b->audioData + playPos, n);
            off += n;
            playPos += uint32_t(n);
            if (playPos >= b->audioDataByteSize) {
                queued.pop_front();
                playPos = 0;
                // Posted, not called: on the loop's thread the callback runs without mutex held,
                // so it can call enqueueBuffer(), which locks it.
                loop->post(owner, [this, b] { callback(*owner, b); });
            }
        }
        if (off < total) std::memset(stream + off, 0, total - off);
        if (volume < 1.0f) {
            auto* s = reinterpret_cast<int16_t*>(stream);
            // Only the off bytes copied are scaled, two to a sample. The cast cuts toward zero:
            // 1001 at volume 0.5 becomes 500.
            for (size_t i = 0; i < off / 2; ++i) s[i] = int16_t(float(s[i]) * volume);
        }
    }

    // SDL keeps per-thread state (its error text) for every thread that calls it,
    // freed only for its own threads: ours give it back after each call.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { SDL_TLSCleanup(); }
    };

    void openDevice() {
        // Declared before the locks, so it is destroyed after they are released and after
        // SDL_GetError() has been read.
        ThreadStateRelease release;
        std::lock_guard<std::mutex> d(deviceMutex);
        if (device != 0) return;
        std::lock_guard<std::mutex> g(g_sdlMutex);
        // SDL would take SIGINT and SIGTERM for a quit event nobody reads: the
        // program ends on them itself (host::exitOnSignals).
        if (g_sdlUsers == 0) SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (g_sdlUsers == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            if (!g_noDeviceLogged.exchange(true)) VOR_LOG_WARN("no audio output: %s; playing without sound", SDL_GetError());
            return;
        }
        ++g_sdlUsers;
        SDL_AudioSpec want{};
        want.freq = int(format.sampleRate);
        want.format = AUDIO_S16SYS;
        want.channels = Uint8(format.channelsPerFrame);
        want.samples = kDeviceSamples;
        want.callback = &Impl::sdlCallback;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No allowed changes: SDL converts to whatever the device plays.
        device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device == 0) {
            if (!g_noDeviceLogged.exchange(true)) VOR_LOG_WARN("no audio output: %s; playing without sound", SDL_GetError());
            // Gives back the use counted above; device stays 0, so a later start() tries again.
            if (--g_sdlUsers == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return;
        }
        ++g_openDevices;
        SDL_PauseAudioDevice(device, 0);
    }

    void closeDevice() {
        ThreadStateRelease release;
        std::lock_guard<std::mutex> d(deviceMutex);
        if (device == 0) return;
        // The callback may be waiting for a buffer: it has been told to stop.
        SDL_CloseAudioDevice(device);
        device = 0;
        --g_openDevices;
        std::lock_guard<std::mutex> g(g_sdlMutex);
        if (--g_sdlUsers == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    void setRunning(bool on) {
        // exchange() lets only a real change through, so a second start() tells the listeners
        // nothing. They are called from a copy, without the lock, and may therefore call back into
        // the queue.
        if (running.exchange(on) == on) return;
        std::vector<RunningListener> ls;
        {
            std::lock_guard<std::mutex> l(mutex);
            ls = listeners;
        }
        for (auto& f : ls) f(on);
    }
};

AudioQueue::AudioQueue(std::unique_ptr<Impl> impl) : m(std::move(impl)) { m->owner = this; }

int32_t AudioQueue::newOutput(const AudioStreamDescription& format, OutputCallback callback, AudioRunLoop& loop,
                              std::unique_ptr<AudioQueue>* out) {
    if (out == nullptr || !callback) return kAudioErrInvalidParameter;
    // Emptied before the format check, so an unsupported format leaves *out null.
    out->reset();
    if (!playable(format)) return kAudioErrUnsupportedFormat;
    auto impl = std::make_unique<Impl>();
    impl->format = format;
    impl->callback = std::move(callback);
    impl->loop = &loop;
    out->reset(new AudioQueue(std::move(impl)));
    // post() drops the work of unattached sources: without this no played buffer would come back.
    loop.addSource(out->get());
    return kAudioOk;
}

AudioQueue::~AudioQueue() {
    // The order matters: once the device is closed no fill() can post, and removeSource() then
    // drops what is still pending.
    stop();
    m->loop->removeSource(this);
}

int32_t AudioQueue::allocateBuffer(uint32_t capacity, AudioQueueBuffer** out) {
    if (out == nullptr || capacity == 0) return kAudioErrInvalidParameter;
    auto b = std::make_unique<Impl::Buffer>();
    b->storage.assign(capacity, 0);
    // audioDataByteSize stays 0 until the owner sets it, and enqueueBuffer() refuses the buffer
    // before that.
    b->pub.audioData = b->storage.data();
    b->pub.audioDataBytesCapacity = capacity;
    std::lock_guard<std::mutex> l(m->mutex);
    *out = &b->pub;
    m->buffers.push_back(std::move(b));
    return kAudioOk;
}

int32_t AudioQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
    std::lock_guard<std::mutex> l(m->mutex);
    // Compares addresses before reading the buffer, so a null or foreign pointer is refused
    // without being dereferenced.
    const auto mine = std::find_if(m->buffers.begin(), m->buffers.end(),
                                   [&](const std::unique_ptr<Impl::Buffer>& b) { return &b->pub == buffer; });
    if (mine == m->buffers.end()) return kAudioErrInvalidParameter;
    if (buffer->audioDataByteSize == 0) return kAudioErrBufferEmpty;
    if (buffer->audioDataByteSize > buffer->audioDataBytesCapacity) return kAudioErrInvalidParameter;
    m->queued.push_back(buffer);
    m->cv.notify_all();
    return kAudioOk;
}

int32_t AudioQueue::start() {
    {
        std::lock_guard<std::mutex> l(m->mutex);
        m->started = true;
        m->paused = false;
        m->cv.notify_all();
    }
    // Called without mutex, which fill() needs as soon as the device plays. If no device opens,
    // the queue still counts as running.
    m->openDevice();
    m->setRunning(true);
    return kAudioOk;
}

int32_t AudioQueue::pause() {
    std::lock_guard<std::mutex> l(m->mutex);
    // The device stays open and isRunning() does not change; playPos is kept, so start() resumes
    // in mid-buffer.
    m->paused = true;
    m->cv.notify_all();
    return kAudioOk;
}

int32_t AudioQueue::stop() {
    {
        std::lock_guard<std::mutex> l(m->mutex);
        m->started = false;
        m->paused = false;
        // Dropped buffers do not go to the callback, but they remain in buffers and can be
        // enqueued again.
        m->queued.clear();
        m->playPos = 0;
        m->cv.notify_all();
    }
    // Must run without mutex: SDL_CloseAudioDevice() waits for a running callback, and fill()
    // needs mutex to see that started is false.
    m->closeDevice();
    m->setRunning(false);
    return kAudioOk;
}

int32_t AudioQueue::addRunningListener(RunningListener listener) {
    if (!listener) return kAudioErrInvalidParameter;
    std::lock_guard<std::mutex> l(m->mutex);
    m->listeners.push_back(std::move(listener));
    return kAudioOk;
}

bool AudioQueue::isRunning() const { return m->running; }

int32_t AudioQueue::setVolume(float volume) {
    // Written as a negated range so that NaN is refused too.
    if (!(volume >= 0.0f && volume <= 1.0f)) return kAudioErrInvalidParameter;
    std::lock_guard<std::mutex> l(m->mutex);
    m->volume = volume;
    return kAudioOk;
}

int AudioQueue::openDevices() { return g_openDevices; }

}  // namespace host
