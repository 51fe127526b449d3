#include "Platform/AudioPlayer.h"

#include "Platform/QtAudioPlayer.h"

namespace {

AudioPlayer::Factory& factory() {
    static AudioPlayer::Factory chosen;
    return chosen;
}

} // namespace

std::unique_ptr<AudioPlayer> AudioPlayer::open(const QString& path) {
    if (factory())
        return factory()(path);
    return QtAudioPlayer::fromFile(path);
}

void AudioPlayer::useFactory(Factory chosen) {
    factory() = std::move(chosen);
}
