#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// Plays one recorded take. The whole file is read when the player is made, so its duration is
// known at once and a position can be set before anything plays. Main thread only.
class AudioPlayer : public QObject {
    Q_OBJECT

public:
    using Factory = std::function<std::unique_ptr<AudioPlayer>(const QString& path)>;

    // A player of the WAV file at path, or none when the file cannot be read.
    static std::unique_ptr<AudioPlayer> open(const QString& path);
    // Replaces how open() makes players (tests); an empty factory restores the sound server's.
    static void useFactory(Factory factory);

    // Starts, or resumes where it paused. Does nothing when there is nowhere to play to.
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops playing and lets the sound output go; the position stays.
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    // Seconds.
    virtual double duration() const = 0;
    virtual double currentTime() const = 0;
    // Moves the position (clamped to the take); playing continues from there.
    virtual void setCurrentTime(double seconds) = 0;

Q_SIGNALS:
    // The audio played to its end. The position is back at the start and isPlaying() is false.
    void finished();
};
