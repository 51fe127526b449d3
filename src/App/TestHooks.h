#pragma once

#include <QString>

// Test-only control of a running application, on only with CORVALEN_TEST_HOOKS=1: lines on the
// single-instance socket set the dictation state or push input levels.
//   state idle | recording | transcribing | postProcessing | pasted | noSpeech
//   state loadingModel [fraction] | state error <message>
//   level <0...1>   (into the take recorder's level ring)
//   record start | record stop   (the take recorder alone, on the chosen input)
//   wave            -> the loudest recent level the HUD's waveform reads
//   hud             -> "<visible 0|1> <x> <y> <width> <height> <window id>"
namespace TestHooks {

bool enabled();
// Runs one command; returns the answer, or "error: ..." for a command it does not know.
QString run(const QString& line);

} // namespace TestHooks
