#pragma once

#include <QString>

// The result of delivering a transcript: pasted (the keystroke went to the target), or only
// copied, with the complete sentence that tells the user why.
struct PasteOutcome {
    enum class Kind { pasted, copiedOnly };

    Kind kind = Kind::pasted;
    QString sentence; // empty when pasted

    static PasteOutcome pasted() { return {}; }
    static PasteOutcome copiedOnly(QString sentence) { return {Kind::copiedOnly, std::move(sentence)}; }

    bool operator==(const PasteOutcome&) const = default;
};
