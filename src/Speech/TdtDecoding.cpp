#include "Speech/TdtDecoding.h"

#include <algorithm>

std::vector<TimedToken> greedyTdtDecode(TdtScorer& scorer, int frames, int blank,
                                        std::span<const int> durations, int maxSymbols) {
    std::vector<TimedToken> tokens;
    int frame = 0;
    while (frame < frames) {
        int symbols = 0;
        bool stayed = true;
        while (stayed && symbols < maxSymbols) {
            const auto [token, durationIndex] = scorer.best(frame);
            const int duration = durations[static_cast<std::size_t>(durationIndex)];
            ++symbols;
            if (token == blank) {
                // A blank that predicts no movement would revisit the same frame unchanged.
                frame += std::max(duration, 1);
                stayed = false;
                break;
            }
            tokens.push_back({token, frame, duration});
            scorer.emit(token);
            frame += duration;
            stayed = duration == 0;
        }
        if (stayed && symbols == maxSymbols)
            ++frame;
    }
    return tokens;
}
