#include "Platform/FreedesktopSystemSounds.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QThread>
#include <QUrl>
#include <QtGlobal>
#include <functional>
#include <vector>

namespace {

struct SoundName {
    const char* name;
    const char* event; // the theme's event sound
};

// Each name the sound sets use, with the theme sound closest to it in character.
constexpr SoundName soundEvents[] = {
    {"Basso", "dialog-error"},
    {"Beep", "bell"}, // the system beep, for a failure that shows nowhere else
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

// The sound thread and the object its players hang from. Main thread.
struct FreedesktopSystemSounds::Player {
    Player() {
        m_thread.setObjectName(QStringLiteral("sounds"));
        m_home = new QObject;
        m_home->moveToThread(&m_thread);
        m_thread.start();
        running().push_back(this);
        // Players must go while the media backend and the application object still exist, which
        // a static's destruction after main() cannot promise.
        static const bool stopsWithTheApplication = [] {
            if (QCoreApplication::instance())
                qAddPostRoutine(&Player::stopAll);
            return true;
        }();
        (void)stopsWithTheApplication;
    }
    ~Player() {
        stop();
        std::erase(running(), this);
    }

    // Runs `work` on the sound thread; nothing once it has stopped.
    void post(std::function<void()> work) {
        if (m_home)
            QMetaObject::invokeMethod(m_home, std::move(work), Qt::QueuedConnection);
    }
    QObject* home() const { return m_home; }

    void stop() {
        if (!m_home)
            return;
        QObject* home = m_home;
        m_home = nullptr;
        // Deferred deletions run as the thread finishes, so every player goes with its home.
        QMetaObject::invokeMethod(
            home,
            [home] {
                home->deleteLater();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        m_thread.wait();
    }

    static void stopAll() {
        for (Player* player : running())
            player->stop();
    }

private:
    // Never destroyed: the standard sounds are a static that may be destroyed after any static
    // made later, and their player still leaves this list then.
    static std::vector<Player*>& running() {
        static auto* players = new std::vector<Player*>;
        return *players;
    }

    QThread m_thread;
    QObject* m_home = nullptr;
};

FreedesktopSystemSounds::FreedesktopSystemSounds() = default;
FreedesktopSystemSounds::~FreedesktopSystemSounds() = default;

FreedesktopSystemSounds::Player& FreedesktopSystemSounds::player() {
    if (!m_player)
        m_player = std::make_unique<Player>();
    return *m_player;
}

void FreedesktopSystemSounds::prepare() {
    Player& sounds = player();
    // A first player brings up the media backend and its list of outputs, so the first real
    // sound finds them ready.
    sounds.post([home = sounds.home()] {
        QMediaPlayer first(home);
        first.setAudioOutput(new QAudioOutput(&first));
    });
}

bool FreedesktopSystemSounds::play(const QString& name, float volume) {
    const QString file = fileFor(name);
    if (file.isEmpty())
        return false;
    Player& sounds = player();
    sounds.post([home = sounds.home(), url = QUrl::fromLocalFile(file), volume] {
        // A fresh player per sound, so a sound can overlap itself; it deletes itself when done.
        auto* player = new QMediaPlayer(home);
        auto* output = new QAudioOutput(player);
        output->setVolume(volume);
        player->setAudioOutput(output);
        QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player,
                         [player](QMediaPlayer::MediaStatus status) {
                             if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
                                 player->deleteLater();
                         });
        QObject::connect(player, &QMediaPlayer::errorOccurred, player, [player] { player->deleteLater(); });
        player->setSource(url);
        player->play();
    });
    return true;
}
