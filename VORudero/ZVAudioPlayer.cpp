#include "ZVAudioPlayer.h"

#include <atomic>

#include "base/Log.h"

struct ZVAudioPlayer::State {
    // Declared first, so it outlives the core, whose queue is attached to it.
    host::AudioRunLoop loop;
    AudioPlayer impl{loop};
    std::mutex lock;  // _shouldStop, the source at stop, a frame in priming, clean-up
    std::condition_variable stopAsked;
    bool shouldStop = false;
    std::thread thread;
    std::atomic<bool> finished{false};
};

ZVAudioPlayer::ZVAudioPlayer() : m(std::make_unique<State>()) {}

ZVAudioPlayer::~ZVAudioPlayer() {
    stop();
    if (m->thread.joinable()) m->thread.join();
}

void ZVAudioPlayer::setDataSource(AudioDataSource* source) { m->impl.SetDataSource(source); }
void ZVAudioPlayer::setDelegate(void* delegate) { m->impl.SetDelegate(delegate); }
void ZVAudioPlayer::setMute(bool mute) { m->impl.SetMute(mute); }
bool ZVAudioPlayer::isMute() const { return m->impl.IsMute(); }
bool ZVAudioPlayer::isRunning() const { return m->impl.IsRunning(); }
bool ZVAudioPlayer::hasFinished() const { return m->finished; }

void ZVAudioPlayer::play() {
    if (m->thread.joinable()) return;
    m->thread = std::thread([this] { _play(); });
}

void ZVAudioPlayer::stop() {
    {
        std::lock_guard<std::mutex> l(m->lock);
        m->impl.SetDataSource(nullptr);
        m->impl.SetDelegate(nullptr);
        m->shouldStop = true;
    }
    m->stopAsked.notify_all();
    // The run loop may have nothing to run (no buffer in the queue): wake it.
    m->loop.wake();
}

void ZVAudioPlayer::pause() { m->impl.PauseQueue(); }
void ZVAudioPlayer::resume() { m->impl.ResumeQueue(); }

bool ZVAudioPlayer::_runLoopShouldExit() {
    std::lock_guard<std::mutex> l(m->lock);
    return m->shouldStop;
}

void ZVAudioPlayer::_stop() { m->impl.StopQueue(); }

void ZVAudioPlayer::_play() {
    VOR_LOG_DEBUG("ZVAudioPlayer _play");
    const bool started = m->impl.StartQueue(m->lock, [this](std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> l(m->lock);
        return m->stopAsked.wait_for(l, wait, [this] { return m->shouldStop; });
    });
    // A queue that failed to set up leaves the loop with nothing to run: it returns at once.
    if (started && !_runLoopShouldExit()) m->loop.run([this] { return _runLoopShouldExit(); });
    {
        std::lock_guard<std::mutex> l(m->lock);
        VOR_LOG_DEBUG("cleanup");
        if (m->impl.HasQueue()) _stop();
    }
    m->finished = true;
}

// ---- the players' outputs ----

namespace {

class PlayerSource : public AudioDataSource {
public:
    explicit PlayerSource(VORudero* player) : m_player(player) {}
    std::optional<AudioFrame> getAudioData() override {
        std::optional<VORudero::AudioFrame> f = m_player->getAudioData();
        if (!f) return std::nullopt;
        return AudioFrame{std::move(f->data), f->codecType};
    }

private:
    VORudero* m_player;
};

class PlayerAudioOutput : public AudioOutput {
public:
    // The player owns its output and stops it before it goes, so the source
    // holds it without a reference (a reference would keep both alive).
    explicit PlayerAudioOutput(VORudero* player) : m_source(player) { m_out.setDataSource(&m_source); }
    void setMute(bool mute) override { m_out.setMute(mute); }
    void play() override { m_out.play(); }
    void stop() override { m_out.stop(); }

private:
    PlayerSource m_source;
    ZVAudioPlayer m_out;
};

}  // namespace

AudioOutputFactory ZVAudioPlayer::outputFactory() {
    return [](std::shared_ptr<VORudero> player) -> std::unique_ptr<AudioOutput> {
        if (!player) return nullptr;
        return std::make_unique<PlayerAudioOutput>(player.get());
    };
}
