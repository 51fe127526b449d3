#pragma once

#include "Persistence/PreferencesFile.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QFileSystemWatcher;

// One preferences domain: a JSON object in its own file (see PreferencesFile). Absent keys and
// stored ones are told apart, and every value keeps its JSON type. The application is the only
// writer and writes each change through at once, atomically; a write by another process is picked
// up by watching the file, and every key whose value changed emits changed(key).
//
// The file is the user's and may be edited by hand. One that cannot be read or parsed leaves the
// values last read in place (one error line in the log says so) and is never replaced: before the
// next change is written, a file that does not parse is kept beside it as
// "<name>.unreadable-<seconds>", and one that cannot be read at all (or cannot be moved aside) is
// left alone, the change then living in memory only until a good read.
//
// Reads are safe from any thread (the log and save tasks read the data-folder key); writes and the
// changed() signal belong to the main thread.
class Preferences : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::json;

    explicit Preferences(std::filesystem::path file, QObject* parent = nullptr);
    ~Preferences() override;

    // The application's own domain "com.ostrevan.corvalen", created on first use on the main thread.
    static Preferences& standard();

    const std::filesystem::path& file() const { return m_file; }

    bool contains(const QString& key) const;
    std::optional<Json> value(const QString& key) const;

    // The domain's own conversions: a value that cannot be converted reads as false, 0 or empty,
    // as does an absent key. Readers with their own default ask contains() first.
    bool boolValue(const QString& key) const;
    double doubleValue(const QString& key) const;
    qint64 intValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;

    void set(const QString& key, Json value);
    void remove(const QString& key);

    // One key's new value, or its removal.
    struct Change {
        QString key;
        std::optional<Json> value; // none: removed
    };
    // Applies the changes at once, as set() and remove() do (they read back, changed() fires),
    // and leaves the file to the domain's own writer thread, so a caller on a latency-critical
    // path never waits for the disk. Files are written in call order with every other write;
    // each write puts the newest values down, so the file always ends up matching them.
    void applyInBackground(const std::vector<Change>& changes);
    // Blocks until every background write so far is on disk (quitting, tests).
    void waitForWrites();

    // Re-reads the file and emits changed() for every key whose value differs.
    void reload();

Q_SIGNALS:
    void changed(const QString& key);

private:
    // What went wrong with the file at the last look, so that each trouble is logged once.
    enum class FileTrouble { none, malformed, unreadable, cannotKeepAside };

    void watch();
    void store(Json domain);
    // Writes the domain to the file after the checks the file's trouble needs; false when the
    // file is left alone. Holds m_fileMutex; any thread.
    bool writeFile(const Json& domain);
    void noteRead(const PreferencesFile::Contents& contents);

    std::filesystem::path m_file;
    mutable std::mutex m_mutex; // m_values
    Json m_values;
    std::mutex m_fileMutex; // the file's checks and writes, and m_trouble
    QFileSystemWatcher* m_watcher = nullptr;
    FileTrouble m_trouble = FileTrouble::none;
    QThreadPool m_writer; // one thread: background writes in call order
    // Main thread: background writes not yet reported done, and a reload that waits for them (a
    // file read before they land would take back values that are only in memory yet).
    int m_pendingWrites = 0;
    bool m_reloadDeferred = false;
};
