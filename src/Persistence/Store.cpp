#include "Persistence/Store.h"

#include "Persistence/Paths.h"
#include "Persistence/RecordingNotifications.h"
#include "Support/AtomicFile.h"
#include "Support/CVLog.h"
#include "Support/JsonRecord.h"
#include "Support/SharedInstances.h"
#include "Support/UserFile.h"

#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::unique_ptr<Store>& sharedInstance() {
    static std::unique_ptr<Store> instance;
    return instance;
}

std::optional<QByteArray> readFile(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

fs::path modeFile(const QString& key) {
    return Paths::modesFolder() / (key.toStdString() + ".json");
}

CorvalenError unsafeKeyError(const QString& key) {
    return CorvalenError{EINVAL, "The mode key \"" + key.toStdString() + "\" cannot be used as a file name."};
}

Result<void> writeRecord(const fs::path& path, const nlohmann::json& json) {
    Result<QByteArray> bytes = JsonRecord::encodePretty(json);
    if (!bytes)
        return bytes.error();
    return AtomicFile::write(path, std::string_view(bytes.value().constData(), bytes.value().size()));
}

qint64 secondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

Store& Store::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<Store>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

Store::Store() {
    load();
}

void Store::load() {
    Paths::ensureAll();

    loadSettings();

    std::error_code listError;
    for (const auto& entry : fs::directory_iterator(Paths::modesFolder(), listError)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".json")
            continue;
        if (path.filename().string().starts_with("selfcheck-")) {
            std::error_code ignored;
            fs::remove(path, ignored);
            continue;
        }
        const auto bytes = readFile(path);
        if (!bytes)
            continue;
        std::optional<Mode> mode = JsonRecord::decode<Mode>(*bytes);
        if (mode && Mode::isSafeKey(mode->key))
            modes.append(std::move(*mode));
    }
    if (modes.isEmpty())
        modes = {Mode::defaultVoice(), Mode::cleanUp()};

    for (const Mode& m : QList<Mode>(modes)) {
        std::error_code ignored;
        if (!fs::exists(modeFile(m.key), ignored))
            (void)save(m);
    }

    QStringList repaired;
    for (const QString& key : settings.modeKeys)
        if (mode(key))
            repaired.append(key);
    for (const Mode& m : modes)
        if (!repaired.contains(m.key))
            repaired.append(m.key);
    settings.modeKeys = repaired;

    (void)saveSettings();
}

const Mode* Store::mode(const QString& key) const {
    for (const Mode& m : modes)
        if (m.key == key)
            return &m;
    return nullptr;
}

QList<Mode> Store::orderedModes() const {
    QList<Mode> ordered;
    for (const QString& key : settings.modeKeys)
        if (const Mode* m = mode(key))
            ordered.append(*m);
    return ordered;
}

Result<void> Store::save(const Mode& newMode) {
    if (!Mode::isSafeKey(newMode.key))
        return unsafeKeyError(newMode.key);
    if (Result<void> written = writeRecord(modeFile(newMode.key), newMode.toJson()); !written)
        return written;
    for (Mode& m : modes) {
        if (m.key == newMode.key) {
            m = newMode;
            return {};
        }
    }
    modes.append(newMode);
    settings.modeKeys.append(newMode.key);
    return saveSettings();
}

Result<bool> Store::saveExisting(const Mode& newMode) {
    // An editor still open on a mode deleted meanwhile must not bring it back through save's
    // append: without a stored mode of that key nothing is written.
    const Mode* stored = mode(newMode.key);
    if (!stored || *stored == newMode)
        return false;
    if (Result<void> saved = save(newMode); !saved)
        return saved.error();
    return true;
}

Result<void> Store::deleteMode(const QString& key) {
    if (key == QLatin1String("default"))
        return {};
    if (!Mode::isSafeKey(key))
        return unsafeKeyError(key);
    modes.removeIf([&](const Mode& m) { return m.key == key; });
    settings.modeKeys.removeAll(key);
    std::error_code ignored;
    fs::remove(modeFile(key), ignored);
    return saveSettings();
}

// A file that does not decode is kept beside the new record, so one bad key does not throw away the
// user's whole dictionary and vocabulary. A file that cannot be read at all, or cannot be moved
// aside, is left where it is and never replaced during this run: it may be perfectly good.
void Store::loadSettings() {
    const fs::path path = Paths::settingsFolder() / "settings.json";
    settings = AppSettingsFile{};
    const UserFile::Contents read = UserFile::read(path);
    if (read.error != 0) {
        m_settingsFileUntouchable = true;
        CVLog::emit("settings: could not read settings.json (" + std::generic_category().message(read.error) +
                        "); using defaults and leaving the file as it is",
                    true);
        return;
    }
    if (!read.bytes)
        return;
    if (std::optional<AppSettingsFile> loaded = JsonRecord::decode<AppSettingsFile>(
            QByteArrayView(read.bytes->data(), qsizetype(read.bytes->size())))) {
        settings = std::move(*loaded);
        return;
    }
    const Result<fs::path> moved = UserFile::keepAside(path);
    if (!moved) {
        m_settingsFileUntouchable = true;
        CVLog::emit("settings: settings.json was unreadable and could not be kept under another name (" +
                        std::generic_category().message(moved.error().code) +
                        "); using defaults and leaving the file as it is",
                    true);
        return;
    }
    CVLog::emit("settings: settings.json was unreadable; kept as " + moved.value().filename().string() +
                    " and replaced by a new record",
                true);
}

Result<void> Store::saveSettings() {
    if (m_settingsFileUntouchable)
        return CorvalenError{
            EIO, "Your settings file could not be read, so Corvalen leaves it unchanged until it restarts."};
    return writeRecord(Paths::settingsFolder() / "settings.json", settings.toJson());
}

Result<fs::path> Store::saveRecording(const RecordingMeta& meta, const QByteArray& wavData) {
    // Encoded before the folder exists: a record that cannot be written leaves nothing behind.
    const Result<QByteArray> metaBytes = JsonRecord::encodePretty(meta.toJson());
    if (!metaBytes) {
        CVLog::emit("failed to encode recording metadata: " + metaBytes.error().sentence, true);
        return metaBytes.error();
    }

    const fs::path recordings = Paths::recordingsFolder();
    std::error_code error;
    fs::create_directories(recordings, error);
    if (error)
        return CorvalenError{error.value(),
                             "Could not create " + recordings.string() + ": " + error.message()};

    qint64 n = secondsSince1970();
    fs::path folder;
    for (;; ++n) {
        folder = recordings / std::to_string(n);
        if (::mkdir(folder.c_str(), 0777) == 0)
            break;
        if (errno != EEXIST)
            return CorvalenError::fromErrno(errno, "Could not create " + folder.string());
    }

    // A half-written folder would be listed beside the complete one a later save makes, so the
    // folder goes again when a file cannot be written.
    const auto abandon = [&folder](const CorvalenError& failure) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return failure;
    };
    if (Result<void> w =
            AtomicFile::write(folder / "meta.json",
                              {metaBytes.value().constData(), static_cast<size_t>(metaBytes.value().size())});
        !w)
        return abandon(w.error());
    if (Result<void> w = AtomicFile::write(folder / "output.wav",
                                           {wavData.constData(), static_cast<size_t>(wavData.size())});
        !w)
        return abandon(w.error());

    RecordingNotifications::shared().postRecordingSaved();
    return folder;
}
