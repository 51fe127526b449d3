#pragma once

#include <QtGlobal>

// Usage statistics over the saved takes; all zero until the first computation.
struct DictationStats {
    qint64 totalWords = 0;      // words in the final texts of all readable takes
    qint64 totalDictations = 0; // every listed take, readable or not
    qint64 averageWPM = 0;      // words per minute of recorded audio
    qint64 streakDays = 0;      // consecutive days with a take, up to today or yesterday

    bool operator==(const DictationStats&) const = default;
};
