// A full-screen screenshot of a large display on its way into a feedback report: milliseconds from
// a 6000 × 4000 PNG file (and from the same image already decoded, as a paste or drop gives it)
// to the attachment, decoded, scaled to 1600 pixels, encoded as PNG and as Base64. Reports; never
// asserts.
//
//   feedback_png [--runs R]
//
// The image lives in a temporary folder; nothing touches the user's files.

#include "AwaitTask.h"
#include "Support/Feedback.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Something like a desktop: flat panels, gradients, text-sized noise, so the PNG coder has real work.
QImage desktopLike(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(40, 60, 90));
    sky.setColorAt(1, QColor(200, 160, 120));
    painter.fillRect(image.rect(), sky);
    for (int i = 0; i < 40; ++i)
        painter.fillRect((i * 997) % width, (i * 613) % height, 900, 600,
                         QColor::fromHsv((i * 37) % 360, 60, 240));
    painter.end();
    for (int y = 0; y < height; y += 3)
        for (int x = (y * 7) % 11; x < width; x += 11)
            image.setPixel(x, y, qRgb((x * y) & 0xff, (x + y) & 0xff, (x ^ y) & 0xff));
    return image;
}

struct Figures {
    double median = 0;
    double min = 0;
};

Figures measure(int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));

    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("screen.png"));
    const QImage image = desktopLike(6000, 4000);
    QImageWriter(file, "png").write(image);

    qint64 attachmentBytes = 0;
    const Figures fromFile = measure(runs, [&] {
        const auto attachment = awaitTask(Feedback::attachment(file));
        attachmentBytes = attachment ? attachment->byteCount() : -1;
    });
    const Figures fromImage =
        measure(runs, [&] { awaitTask(Feedback::attachment(image, QStringLiteral("screenshot.png"))); });
    std::printf("feedback_png: 6000 x 4000 -> 1600 x 1066, %d runs, %d threads available\n", runs,
                QThread::idealThreadCount());
    std::printf("  from the PNG file:   median %.1f ms, min %.1f ms (attachment %lld bytes)\n",
                fromFile.median, fromFile.min, static_cast<long long>(attachmentBytes));
    std::printf("  from a decoded image: median %.1f ms, min %.1f ms\n", fromImage.median, fromImage.min);
    return 0;
}
