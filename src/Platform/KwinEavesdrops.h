#pragma once

#include <QObject>
#include <QString>
#include <optional>

class QFileSystemWatcher;

// Which keys KWin passes on to X11 programs (Xwayland) whatever window has the focus: the user's
// choice in System Settings → Legacy X11 App Support, kept as `[Xwayland] XwaylandEavesdrops` in
// kwinrc. Holding Alt alone needs at least "Combinations": Alt itself, and the keys typed while it
// is down, which must end a hold-Alt take. The user's kwinrc is watched, so a change made while we
// run is seen. Main thread.
class KwinEavesdrops : public QObject {
    Q_OBJECT

public:
    enum class Mode { none, modifiers, combinations, all };

    // Reads $XDG_CONFIG_HOME/kwinrc (else ~/.config/kwinrc), then the system-wide kwinrc files of
    // XDG_CONFIG_DIRS for what it leaves unset, as KWin does.
    explicit KwinEavesdrops(QObject* parent = nullptr);
    ~KwinEavesdrops() override;

    Mode mode() const { return m_mode; }
    // Whether hold-Alt can work: Combinations or All.
    bool allowsHoldingAlt() const { return m_mode == Mode::combinations || m_mode == Mode::all; }

    // The value in one kwinrc file's text, or none when the file does not set it. KWin takes the
    // choice's name in any case, or its number.
    static std::optional<Mode> parse(const QByteArray& kwinrc);

Q_SIGNALS:
    void changed();

private:
    void reload();

    QString m_userFile;
    QFileSystemWatcher* m_watcher = nullptr;
    Mode m_mode = Mode::none;
};
