#pragma once

#include <span>
#include <utility>
#include <vector>

// A token the decoder emitted: its id, the encoder frame it was emitted at and the number of
// frames its duration head predicted.
struct TimedToken {
    int id = 0;
    int frame = 0;
    int duration = 0;

    bool operator==(const TimedToken&) const = default;
};

// What greedy TDT decoding asks of the network.
class TdtScorer {
public:
    virtual ~TdtScorer() = default;
    // The best token (blank = the vocabulary size) and the best duration index at `frame` for the
    // prediction state reached so far.
    virtual std::pair<int, int> best(int frame) = 0;
    // Advances the prediction network by an emitted token.
    virtual void emit(int token) = 0;
};

// Greedy decoding of a token-and-duration transducer over `frames` encoder frames. A token moves
// on by its predicted duration (zero stays on the frame); a blank moves on by at least one frame;
// after `maxSymbols` steps on one frame the decoder moves on by one.
std::vector<TimedToken> greedyTdtDecode(TdtScorer& scorer, int frames, int blank,
                                        std::span<const int> durations, int maxSymbols);
