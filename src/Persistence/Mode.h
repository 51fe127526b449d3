#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// One dictation preset, identified by its key and stored as "modes/<key>.json". Fields marked
// "stored only" are kept and written back unchanged; nothing acts on them.
struct Mode {
    QStringList activationApps;  // stored only
    QStringList activationSites; // stored only
    bool autocapitalizeInsert = true;
    bool contextFromActiveApplication = false;          // stored only
    bool contextFromClipboard = false;                  // stored only
    bool contextFromSelection = false;                  // stored only
    QString contextTemplate = defaultContextTemplate(); // stored only
    QString description;
    bool diarize = false; // stored only
    QString iconName;
    QString key;
    QString language;        // recognition language code; empty detects automatically
    QString languageModelID; // empty means no rewriting
    bool literalPunctuation = false;
    QString name;
    QString prompt;              // empty after trimming means the clean-up instructions
    QStringList promptExamples;  // stored only
    bool realtimeOutput = false; // stored only
    QString script;              // stored only
    bool scriptEnabled = false;  // stored only
    bool translateToEnglish = false;
    QString type;                // stored only
    bool useSystemAudio = false; // stored only
    qint64 version = 1;          // stored only
    QString voiceModelID;
    std::optional<bool> removeFillerWords; // absent: the clean-up decides
    std::optional<bool> filterProfanity;

    static QString defaultContextTemplate();
    static QString cleanUpInstructions();

    // The two built-in modes, "default" and "cleanup".
    static const Mode& defaultVoice();
    static const Mode& cleanUp();
    // The ten symbol names a new mode's icon is drawn from, in their fixed order.
    static const QStringList& iconPool();

    // Every non-optional field is required with its JSON type; the two optional switches may be
    // missing or null (throws JsonRecord::DecodeError).
    static Mode fromJson(const nlohmann::json& json);
    // The 25 fields always, the optional switches only when they hold a value.
    nlohmann::json toJson() const;

    // A key that can name a file in "modes": not empty, no "/" or "\", no "..", not hidden.
    // Keys come from files the user may edit, and are used as file names.
    static bool isSafeKey(const QString& key);

    bool operator==(const Mode&) const = default;
};
