#pragma once

#include "Persistence/AppSettingsFile.h"
#include "Persistence/Mode.h"
#include "Persistence/RecordingMeta.h"
#include "Support/Result.h"

#include <QByteArray>
#include <QList>
#include <filesystem>

// The one owner of the settings record and the modes on disk. Constructing it creates the data
// tree, loads and repairs both, writes back what is missing and rewrites "settings.json".
// Everything except saveRecording belongs to the main thread.
class Store {
public:
    static Store& shared();

    Store();

    AppSettingsFile settings;
    QList<Mode> modes;

    // The first loaded mode with the key, or null.
    const Mode* mode(const QString& key) const;
    // The modes in the user's order (settings.modeKeys); unlisted modes are left out.
    QList<Mode> orderedModes() const;

    // Writes the mode's file; a new key is appended to the order and the settings rewritten.
    Result<void> save(const Mode& mode);
    // Like save for a mode the store holds, but writes nothing when the stored mode equals the
    // given one or no mode has its key (deleted meanwhile); true when it wrote.
    Result<bool> saveExisting(const Mode& mode);
    // Removes the mode and its file; "default" is never removed.
    Result<void> deleteMode(const QString& key);
    // Fails without writing when the settings file found at load could not be read or kept aside.
    Result<void> saveSettings();

    // Writes a new take folder under "recordings" (named by the seconds since 1970, raised past
    // any existing name) with "meta.json" and "output.wav", posts the recording-saved notice and
    // returns the folder. Reads no Store field; any thread.
    static Result<std::filesystem::path> saveRecording(const RecordingMeta& meta, const QByteArray& wavData);

private:
    void load();
    void loadSettings();

    // settings.json exists but could be neither read nor moved aside: saveSettings refuses to
    // replace it for the rest of the run.
    bool m_settingsFileUntouchable = false;
};
