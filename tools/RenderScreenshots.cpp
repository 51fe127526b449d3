// Renders every HUD style × state, the tray icons and menu, every main-window page and the About
// and What's New windows and the coding agent's cards, light and dark, to PNG files in the
// folder given as the first argument. Runs on the offscreen platform with a throw-away HOME.
#include "AgentCardShots.h"
#include "App/StatusItemController.h"
#include "HUD/HUDController.h"
#include "HUD/HUDRootView.h"
#include "MainWindow/MainWindowView.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "State/HistoryStore.h"
#include "Support/Preferences.h"
#include "UI/AboutView.h"
#include "UI/DS.h"
#include "UI/WhatsNewView.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fstream>

namespace {

struct Shot {
    const char* name;
    DictationState state;
};

// A desktop-like backdrop so the translucent surfaces read as they would on screen.
QImage backdrop(QSize size, bool dark) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, dark ? QColor(0x2B, 0x33, 0x40) : QColor(0xC9, 0xD6, 0xE3));
    gradient.setColorAt(1, dark ? QColor(0x3C, 0x2E, 0x3A) : QColor(0xE8, 0xDF, 0xD0));
    painter.fillRect(image.rect(), gradient);
    return image;
}

void save(QWidget& widget, const QString& path) {
    widget.show();
    QTest::qWait(60);
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.save(path);
}

// A few takes, so Home shows its list and statistics.
void addTakes() {
    const QString texts[] = {QStringLiteral("Let's move the review to Thursday afternoon."),
                             QStringLiteral("Remember to send the invoice before Friday."),
                             QStringLiteral("The build is green again, merging now.")};
    qint64 when = QDateTime::currentSecsSinceEpoch() - 3 * 86400;
    for (const QString& text : texts) {
        RecordingMeta meta;
        meta.result = text;
        meta.rawResult = text;
        meta.modeName = QStringLiteral("Voice to Text");
        meta.duration = 4000;
        meta.datetime = QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        const std::filesystem::path take = Paths::recordingsFolder() / std::to_string(when);
        std::filesystem::create_directories(take);
        std::ofstream(take / "meta.json") << meta.toJson().dump();
        when += 86400 + 3600;
    }
}

// The main window on every section, and the About and What's New windows, light and dark.
void renderWindows(const QString& folder) {
    Preferences& prefs = Preferences::standard();
    AppState::shared().setDictationState(DictationState::idle());
    for (bool withTakes : {false, true}) {
        if (withTakes)
            addTakes();
        HistoryStore::shared().refresh();
        QTest::qWait(600);
        for (const char* appearance : {"light", "dark"}) {
            prefs.set(QStringLiteral("appearance"), appearance);
            for (SidebarSection section : SidebarSections::allCases()) {
                if (!withTakes && section != SidebarSection::home)
                    continue;
                AppState::shared().setMainSection(section);
                MainWindowView view;
                view.resize(980, 640);
                save(view, QStringLiteral("%1/main-%2%3-%4.png")
                               .arg(folder, SidebarSections::rawValue(section).toLower(),
                                    withTakes || section != SidebarSection::home ? QString()
                                                                                 : QStringLiteral("-empty"),
                                    QLatin1String(appearance)));
            }
        }
    }
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        AboutView about;
        about.resize(AboutView::contentWidth, about.heightForWidth(AboutView::contentWidth) > 0
                                                  ? about.heightForWidth(AboutView::contentWidth)
                                                  : about.sizeHint().height());
        save(about, QStringLiteral("%1/about-%2.png").arg(folder, QLatin1String(appearance)));
        WhatsNewView whatsNew;
        whatsNew.resize(WhatsNewView::contentWidth, whatsNew.heightForWidth(WhatsNewView::contentWidth));
        save(whatsNew, QStringLiteral("%1/whatsnew-%2.png").arg(folder, QLatin1String(appearance)));
        whatsNew.setIndex(4);
        save(whatsNew,
             QStringLiteral("%1/whatsnew-unpublished-%2.png").arg(folder, QLatin1String(appearance)));
    }
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    if (argc < 2) {
        std::fprintf(stderr, "usage: render-screenshots FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    const auto started = DictationState::Clock::now() - std::chrono::seconds(7);
    const Shot shots[] = {
        {"loading", DictationState::loadingModel()},
        {"downloading", DictationState::loadingModel(0.42)},
        {"recording", DictationState::recording(started)},
        {"transcribing", DictationState::transcribing()},
        {"postProcessing", DictationState::postProcessing()},
        {"pasted", DictationState::pasted()},
        {"noSpeech", DictationState::noSpeech()},
        {"error", DictationState::error(QStringLiteral("The microphone could not be opened. Another program "
                                                       "may be using it; close it and try again."))},
        {"idle-quiet", DictationState::idle()},
    };
    Preferences& prefs = Preferences::standard();
    prefs.set(QStringLiteral("hudAlwaysVisible"), true);
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        const bool dark = QLatin1String(appearance) == QLatin1String("dark");
        for (const char* style : {"pill", "panel", "notch"}) {
            prefs.set(QStringLiteral("hudStyle"), style);
            for (const Shot& shot : shots) {
                AppState::shared().setDictationState(shot.state);
                HUDRootView root(AppState::shared());
                root.resize(HUDController::contentSize(HUDStyles::current(), 120));
                root.show();
                QTest::qWait(40);
                QImage image = backdrop(root.size(), dark);
                QPainter painter(&image);
                root.render(&painter);
                painter.end();
                image.save(QStringLiteral("%1/hud-%2-%3-%4.png")
                               .arg(folder, QLatin1String(style), QLatin1String(shot.name),
                                    QLatin1String(appearance)));
            }
        }
    }

    // The tray icons per state and the menu.
    StatusItemController tray(AppState::shared());
    const Shot iconShots[] = {{"idle", DictationState::idle()},
                              {"recording", DictationState::recording(started)},
                              {"loading", DictationState::loadingModel()},
                              {"pasted", DictationState::pasted()},
                              {"error", DictationState::error(QStringLiteral("x"))}};
    QImage strip(5 * 56 + 8, 64, QImage::Format_ARGB32_Premultiplied);
    strip.fill(QColor(0xE8, 0xE8, 0xE8));
    QPainter stripPainter(&strip);
    int x = 8;
    for (const Shot& shot : iconShots) {
        tray.render(shot.state);
        stripPainter.drawImage(x, 8, tray.iconImage(48));
        x += 56;
    }
    stripPainter.end();
    strip.save(folder + QStringLiteral("/tray-icons.png"));

    AppState::shared().setDictationState(DictationState::recording(started));
    tray.menuNeedsUpdate();
    QMenu* menu = tray.menu();
    menu->resize(menu->sizeHint());
    QImage menuImage(menu->size(), QImage::Format_ARGB32_Premultiplied);
    menuImage.fill(Qt::white);
    menu->render(&menuImage);
    menuImage.save(folder + QStringLiteral("/tray-menu.png"));

    renderWindows(folder);
    renderAgentCards(folder);
    return 0;
}
