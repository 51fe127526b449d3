#include "HUD/HUDStyle.h"

#include "State/DictationState.h"
#include "Support/PreferenceKeys.h"

#include <algorithm>
#include <cmath>

namespace HUDStyles {

HUDStyle current() {
    const QString stored = PreferenceKeys::hudStyle();
    if (stored == QLatin1String("panel"))
        return HUDStyle::panel;
    if (stored == QLatin1String("notch"))
        return HUDStyle::notch;
    return HUDStyle::pill;
}

QString stateKey(const DictationState& state) {
    using Kind = DictationState::Kind;
    switch (state.kind()) {
    case Kind::loadingModel:
        return QStringLiteral("loading");
    case Kind::recording:
        return QStringLiteral("recording");
    case Kind::error:
        return QStringLiteral("error");
    case Kind::idle:
        return QStringLiteral("idle");
    case Kind::transcribing:
    case Kind::postProcessing:
        return QStringLiteral("processing");
    case Kind::pasted:
        return QStringLiteral("pasted");
    case Kind::noSpeech:
        return QStringLiteral("noSpeech");
    }
    return QStringLiteral("idle");
}

QString timerText(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 0);
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds / 60) % 60;
    const qint64 rest = seconds % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

int downloadPercent(double fraction) {
    if (!std::isfinite(fraction))
        return 0;
    return static_cast<int>(std::clamp(std::trunc(fraction * 100), 0.0, 100.0));
}

QString downloadText(double fraction) {
    return QStringLiteral("Downloading model — %1%").arg(downloadPercent(fraction));
}

} // namespace HUDStyles
