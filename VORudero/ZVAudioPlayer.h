#pragma once
// The audio output of one player: an AudioPlayer core driven by its own audio
// thread. play() starts the thread, which primes the queue and then runs the
// thread's run loop (the queue's callbacks) until stop() is asked; stop() returns
// at once and the thread then stops the queue. Destroying the object waits for
// the thread, which by then only has to stop the queue.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "VORudero/AudioPlayer.h"
#include "VORudero/VORudero.h"

class ZVAudioPlayer {
public:
    ZVAudioPlayer();   // init: muted, no queue
    ~ZVAudioPlayer();  // dealloc: stop, wait for the audio thread, dispose of the queue
    ZVAudioPlayer(const ZVAudioPlayer&) = delete;
    ZVAudioPlayer& operator=(const ZVAudioPlayer&) = delete;

    void setDataSource(AudioDataSource* source);  // not owned
    void setDelegate(void* delegate);             // stored, never used
    void setMute(bool mute);
    bool isMute() const;
    bool isRunning() const;
    void play();
    void stop();
    void pause();
    void resume();

    // Whether the audio thread has ended (tests).
    bool hasFinished() const;
    // The audio outputs of players: a ZVAudioPlayer pulling from the player.
    static AudioOutputFactory outputFactory();

private:
    void _play();
    bool _runLoopShouldExit();
    void _stop();

    struct State;
    std::unique_ptr<State> m;
};
