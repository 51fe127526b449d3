// Microseconds per HUD frame: the pill and the panel, recording with a live level, rendered on the
// offscreen platform the way a repaint draws them (card, waveform, timer). Reports, never asserts.
#include "Engine/LevelBuffer.h"
#include "HUD/HUDController.h"
#include "HUD/HUDRootView.h"
#include "HUD/WaveformView.h"
#include "State/AppState.h"
#include "Support/Preferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    LevelBuffer levels;
    WaveformView::setLevelSource(&levels);
    AppState::shared().setDictationState(DictationState::recording(DictationState::Clock::now()));
    const int frames = 600;
    std::printf("HUD frame (offscreen raster, %d frames each)\n", frames);
    for (const char* style : {"pill", "panel", "notch"}) {
        Preferences::standard().set(QStringLiteral("hudStyle"), style);
        HUDRootView root(AppState::shared());
        root.resize(HUDController::contentSize(HUDStyles::current(), 120));
        root.show();
        QImage target(root.size(), QImage::Format_ARGB32_Premultiplied);
        std::vector<double> micros;
        micros.reserve(frames);
        for (int i = 0; i < frames; ++i) {
            levels.push(static_cast<float>((i % 30) / 30.0));
            target.fill(Qt::transparent);
            QElapsedTimer clock;
            clock.start();
            root.render(&target);
            micros.push_back(clock.nsecsElapsed() / 1000.0);
        }
        std::sort(micros.begin(), micros.end());
        std::printf("  %-6s median %7.1f us   min %7.1f us   p95 %7.1f us\n", style,
                    micros[micros.size() / 2], micros.front(), micros[micros.size() * 95 / 100]);
    }
    return 0;
}
