#pragma once

#include "Platform/AudioPlayer.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <memory>
#include <vector>

// A player that plays nothing: it records each call, keeps the position the test sets, and lets
// the test end the audio with finish(). Install it with FakeAudioPlayer::Install.
class FakeAudioPlayer : public AudioPlayer {
public:
    explicit FakeAudioPlayer(double duration,
                             std::shared_ptr<QStringList> log = std::make_shared<QStringList>())
        : m_log(std::move(log)), calls(*m_log), m_duration(duration) {}
    ~FakeAudioPlayer() override { calls << QStringLiteral("destroyed"); }

    void play() override {
        calls << QStringLiteral("play");
        m_playing = true;
    }
    void pause() override {
        calls << QStringLiteral("pause");
        m_playing = false;
    }
    void stop() override {
        calls << QStringLiteral("stop");
        m_playing = false;
    }
    bool isPlaying() const override { return m_playing; }
    double duration() const override { return m_duration; }
    double currentTime() const override { return m_time; }
    void setCurrentTime(double seconds) override {
        calls << QStringLiteral("seek %1").arg(seconds);
        m_time = std::clamp(seconds, 0.0, m_duration);
    }

    // The audio reached its end, as the real player reports it.
    void finish() {
        m_playing = false;
        m_time = 0;
        Q_EMIT finished();
    }

private:
    std::shared_ptr<QStringList> m_log; // shared with the test, so it outlives the player

public:
    // Every call in order.
    QStringList& calls;

    // While it lives, every player opened is a fake of `duration` seconds (none for paths that
    // do not exist); `made` lists them, oldest first, valid only while they live, and `logs`
    // their calls, which stay.
    class Install {
    public:
        explicit Install(double duration = 10.0) {
            AudioPlayer::useFactory([this, duration](const QString& path) -> std::unique_ptr<AudioPlayer> {
                if (!QFileInfo::exists(path))
                    return nullptr;
                auto player = std::make_unique<FakeAudioPlayer>(
                    duration, logs.emplace_back(std::make_shared<QStringList>()));
                made.push_back(player.get());
                return player;
            });
        }
        ~Install() { AudioPlayer::useFactory({}); }
        std::vector<FakeAudioPlayer*> made;
        std::vector<std::shared_ptr<QStringList>> logs;
    };

private:
    double m_duration;
    double m_time = 0;
    bool m_playing = false;
};
