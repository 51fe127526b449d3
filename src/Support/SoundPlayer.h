#pragma once

#include <QString>

class DictationState;
class SystemSounds;

// Plays the chosen sound set's sound for each change of the pipeline state: start when recording
// begins, stop when transcription follows a recording, success when the text was delivered, error
// on an error. Main thread.
namespace SoundPlayer {

void react(const DictationState& state);
// Plays a system sound at the current volume; a name the system lacks plays nothing.
void preview(const QString& name);
// Readies the sound output ahead of the first sound, in the background; returns at once.
void prepare();
// The preference "soundEffectsVolume", clamped to 0...1.
float volume();

// Where the sounds go; the desktop's sound theme unless a test puts its own in place. Passing
// nullptr goes back to the standard one. Also forgets the last state seen.
void setSystemSounds(SystemSounds* sounds);

} // namespace SoundPlayer
