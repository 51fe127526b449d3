// A small window for the X11 tests. It logs, one line each, to the file given with --log:
//   "shown <window id>"      once mapped, before the window manager may have focused it
//   "ready <window id>"      once shown and focused
//   "key <chord>"            every key press ("key Ctrl+Shift+V")
//   "text <content>"         the field's text after each change
//   "menu"                   the menu bar took the keyboard (a lone Alt release does that)
// --class NAME sets WM_CLASS (instance and class), --menu-bar adds a Windows-style menu bar
// whose Alt navigation is on, --withhold-primary keeps the field's selection out of PRIMARY,
// --select TEXT starts with TEXT in the field, selected. --copy TEXT puts TEXT on the clipboard
// once the window is active (on Wayland only a window with the focus may), before "ready".

#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QFile>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyleFactory>
#include <QTimer>

namespace {

QFile logFile;

void logLine(const QString& line) {
    logFile.write((line + QLatin1Char('\n')).toUtf8());
    logFile.flush();
}

class KeyLogger : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (!key->isAutoRepeat())
                logLine(QStringLiteral("key ") + QKeySequence(key->keyCombination()).toString());
        }
        return false;
    }
};

// QLineEdit puts its selection in PRIMARY; this one does not.
class QuietLineEdit : public QLineEdit {
public:
    bool withhold = false;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLineEdit::mouseReleaseEvent(event);
        if (withhold && QGuiApplication::clipboard()->ownsSelection())
            QGuiApplication::clipboard()->clear(QClipboard::Selection);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption logOption(QStringLiteral("log"), QString(), QStringLiteral("file"));
    const QCommandLineOption classOption(QStringLiteral("class"), QString(), QStringLiteral("name"));
    const QCommandLineOption menuOption(QStringLiteral("menu-bar"));
    const QCommandLineOption withholdOption(QStringLiteral("withhold-primary"));
    const QCommandLineOption selectOption(QStringLiteral("select"), QString(), QStringLiteral("text"));
    const QCommandLineOption copyOption(QStringLiteral("copy"), QString(), QStringLiteral("text"));
    parser.addOptions({logOption, classOption, menuOption, withholdOption, selectOption, copyOption});
    parser.process(app);

    logFile.setFileName(parser.value(logOption));
    if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append))
        return 2;
    // Read by Qt when the first window is created: both halves of WM_CLASS.
    // Read by Qt when the first window is created: both halves of WM_CLASS, and on Wayland the
    // application id, which Qt takes from the desktop file name.
    if (parser.isSet(classOption)) {
        QCoreApplication::setApplicationName(parser.value(classOption));
        QGuiApplication::setDesktopFileName(parser.value(classOption));
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("TextTarget"));
    auto* field = new QuietLineEdit;
    field->withhold = parser.isSet(withholdOption);
    window.setCentralWidget(field);
    if (parser.isSet(menuOption)) {
        // The Windows style turns on the menu bar's Alt navigation.
        app.setStyle(QStyleFactory::create(QStringLiteral("Windows")));
        window.menuBar()->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("&Quit"));
        QObject::connect(&app, &QApplication::focusChanged, [&window](QWidget*, QWidget* now) {
            if (now == window.menuBar())
                logLine(QStringLiteral("menu"));
        });
    }
    KeyLogger keyLogger;
    app.installEventFilter(&keyLogger);
    QObject::connect(field, &QLineEdit::textChanged,
                     [](const QString& text) { logLine(QStringLiteral("text ") + text); });
    if (parser.isSet(selectOption)) {
        field->setText(parser.value(selectOption));
        field->selectAll();
        if (!field->withhold)
            QGuiApplication::clipboard()->setText(parser.value(selectOption), QClipboard::Selection);
    }

    window.resize(400, 120);
    window.show();
    logLine(QStringLiteral("shown %1").arg(window.winId()));
    window.activateWindow();
    field->setFocus();
    const QString copy = parser.value(copyOption);
    QTimer::singleShot(0, [&window, copy] {
        // Announce only once the window manager has made us the active window.
        auto* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, [&window, poll, copy] {
            if (window.isActiveWindow()) {
                if (!copy.isEmpty())
                    QGuiApplication::clipboard()->setText(copy);
                logLine(QStringLiteral("ready %1").arg(window.winId()));
                poll->stop();
            }
        });
        poll->start(20);
    });
    return app.exec();
}
