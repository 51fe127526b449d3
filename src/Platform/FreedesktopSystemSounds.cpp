#include "Platform/FreedesktopSystemSounds.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>
#include <QtGlobal>

namespace {

struct SoundName {
    const char* name;
    const char* event; // the theme's event sound
};

// Each name the sound sets use, with the theme sound closest to it in character.
constexpr SoundName soundEvents[] = {
    {"Basso", "dialog-error"},
    {"Blow", "window-attention"},
    {"Bottle", "message-new-instant"},
    {"Frog", "dialog-warning"},
    {"Funk", "device-removed"},
    {"Glass", "complete"},
    {"Hero", "service-login"},
    {"Morse", "dialog-information"},
    {"Ping", "bell"},
    {"Pop", "message"},
    {"Purr", "device-added"},
    {"Sosumi", "window-question"},
    {"Submarine", "phone-outgoing-calling"},
    {"Tink", "audio-volume-change"},
};

} // namespace

SystemSounds& SystemSounds::standard() {
    static FreedesktopSystemSounds sounds;
    return sounds;
}

QStringList FreedesktopSystemSounds::themeFolders() {
    QStringList roots;
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    roots << (dataHome.isEmpty() ? qEnvironmentVariable("HOME") + QStringLiteral("/.local/share") : dataHome);
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    roots << dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QStringList folders;
    for (const QString& root : roots)
        folders << root + QStringLiteral("/sounds/freedesktop/stereo");
    return folders;
}

QString FreedesktopSystemSounds::fileFor(const QString& name) {
    for (const SoundName& entry : soundEvents) {
        if (name != QLatin1String(entry.name))
            continue;
        for (const QString& folder : themeFolders()) {
            for (const char* extension : {".oga", ".ogg", ".wav"}) {
                const QString path =
                    folder + QLatin1Char('/') + QLatin1String(entry.event) + QLatin1String(extension);
                if (QFileInfo(path).isFile())
                    return path;
            }
        }
        return {};
    }
    return {};
}

bool FreedesktopSystemSounds::play(const QString& name, float volume) {
    const QString file = fileFor(name);
    if (file.isEmpty())
        return false;
    // A fresh player per sound, so a sound can overlap itself; it deletes itself when done.
    auto* player = new QMediaPlayer(QCoreApplication::instance());
    auto* output = new QAudioOutput(player);
    output->setVolume(volume);
    player->setAudioOutput(output);
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player,
                     [player](QMediaPlayer::MediaStatus status) {
                         if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
                             player->deleteLater();
                     });
    QObject::connect(player, &QMediaPlayer::errorOccurred, player, [player] { player->deleteLater(); });
    player->setSource(QUrl::fromLocalFile(file));
    player->play();
    return true;
}
