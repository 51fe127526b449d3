// Renders every HUD style × state and the tray icons and menu, light and dark, to PNG files in the
// folder given as the first argument. Runs on the offscreen platform with a throw-away HOME.
#include "App/StatusItemController.h"
#include "HUD/HUDController.h"
#include "HUD/HUDRootView.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/Preferences.h"
#include "UI/DS.h"

#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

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
    return 0;
}
