#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

// The metadata record of one saved take, "meta.json" beside "output.wav". Every key of every
// level is required when reading; the defaults below apply only to records made in memory.
struct RecordingMeta {
    struct Segment {
        double end = 0; // seconds from the start of the take
        double start = 0;
        QString text;
        bool operator==(const Segment&) const = default;
    };
    struct ApplicationContext {
        QString name;
        QStringList nouns;
        bool operator==(const ApplicationContext&) const = default;
    };
    struct ModeContext {
        QStringList examples;
        QString language = QStringLiteral("en");
        QString type = QStringLiteral("custom");
        bool operator==(const ModeContext&) const = default;
    };
    struct SystemContext {
        QString language = QStringLiteral("en");
        QString time;
        bool operator==(const SystemContext&) const = default;
    };
    struct PromptContext {
        ApplicationContext applicationContext;
        ModeContext modeContext;
        SystemContext systemContext;
        QMap<QString, QString> userContext;
        bool operator==(const PromptContext&) const = default;
    };

    QString appVersion;
    bool applicationContextEnabled = false;
    QString datetime;    // local "yyyy-MM-dd'T'HH:mm:ss"
    qint64 duration = 0; // milliseconds
    QString languageModelName;
    QString languageSelected;
    bool literalPunctuationEnabled = false;
    QString modeName;
    QString modelKey;
    QString modelName;
    qint64 processingTime = 0; // milliseconds
    QString prompt;
    PromptContext promptContext;
    QString rawResult;
    bool realtimeEnabled = false;
    QString recordingDevice;
    QString result;
    QList<Segment> segments;
    bool separateSpeakersEnabled = false;
    QStringList speakers;
    bool systemAudioEnabled = false;
    bool translationEnabled = false;

    static RecordingMeta fromJson(const nlohmann::json& json); // throws JsonRecord::DecodeError
    nlohmann::json toJson() const;

    bool operator==(const RecordingMeta&) const = default;
};
