#pragma once

#include "Persistence/RecordingMeta.h"

#include <QList>
#include <QString>

// The result of one transcription, the same for every engine.
struct TranscriptionOutput {
    QString text;
    QList<RecordingMeta::Segment> segments;

    bool operator==(const TranscriptionOutput&) const = default;
};
