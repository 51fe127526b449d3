#include "Support/SoundPlayer.h"

#include "Platform/SystemSounds.h"
#include "State/DictationState.h"
#include "Support/PreferenceKeys.h"
#include "Support/SoundSet.h"

namespace SoundPlayer {

namespace {

bool lastWasRecording = false;
SystemSounds* sounds = nullptr;

SystemSounds& output() {
    return sounds ? *sounds : SystemSounds::standard();
}

void playField(QString SoundSet::*field) {
    if (!PreferenceKeys::enableSoundEffects())
        return;
    preview(SoundSet::named(PreferenceKeys::soundSet()).*field);
}

} // namespace

float volume() {
    return PreferenceKeys::soundEffectsVolume();
}

void preview(const QString& name) {
    output().play(name, volume());
}

void prepare() {
    output().prepare();
}

void react(const DictationState& state) {
    using Kind = DictationState::Kind;
    switch (state.kind()) {
    case Kind::recording:
        if (!lastWasRecording)
            playField(&SoundSet::start);
        lastWasRecording = true;
        return;
    case Kind::transcribing:
        if (lastWasRecording)
            playField(&SoundSet::stop);
        break;
    case Kind::pasted:
        playField(&SoundSet::success);
        break;
    case Kind::error:
        playField(&SoundSet::error);
        break;
    case Kind::loadingModel:
    case Kind::idle:
    case Kind::postProcessing:
    case Kind::noSpeech:
        break;
    }
    lastWasRecording = false;
}

void setSystemSounds(SystemSounds* replacement) {
    sounds = replacement;
    lastWasRecording = false;
}

} // namespace SoundPlayer
