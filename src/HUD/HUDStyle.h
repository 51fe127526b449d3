#pragma once

#include <QString>

class DictationState;

// The three looks of the recording indicator and the small rules they share.
enum class HUDStyle { pill, panel, notch };

namespace HUDStyles {

// The preference "hudStyle" now: "panel", "notch", anything else (or nothing) the pill.
HUDStyle current();

// The animation key of a state: the content is rebuilt only when it changes, so a progress
// update or a new error message does not restart it.
QString stateKey(const DictationState& state);

// A take's running time: "0:07", "12:45", "1:02:03".
QString timerText(qint64 seconds);
// The progress as a whole percentage, truncated toward zero and kept within 0...100; a value that
// is not a finite number shows as 0.
int downloadPercent(double fraction);
QString downloadText(double fraction);

} // namespace HUDStyles
