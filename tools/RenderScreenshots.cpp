// Renders every HUD style × state, the tray icons and menu, every main-window page, the About
// and What's New windows and the feedback window's states, light and dark, to PNG files in the
// Renders every HUD style × state, the tray icons and menu, every main-window page (and the Modes
// page's editor and language list), the About and What's New windows, light and dark, to PNG
// files in the
// Renders every HUD style × state, the tray icons and menu, every main-window page and the About
// and What's New windows and the coding agent's cards, light and dark, to PNG files in the
// folder given as the first argument. Runs on the offscreen platform with a throw-away HOME.
#include "AgentCardShots.h"
#include "App/StatusItemController.h"
#include "HUD/HUDController.h"
#include "HUD/HUDRootView.h"
#include "MainWindow/HistoryView.h"
#include "MainWindow/MainWindowView.h"
#include "MainWindow/ModeEditorView.h"
#include "MainWindow/ModesView.h"
#include "MainWindow/SettingsView.h"
#include "ModelPagesShots.h"
#include "Onboarding/OnboardingView.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "Persistence/Store.h"
#include "Platform/InputTrust.h"
#include "Platform/MicrophoneAccess.h"
#include "Platform/ReducedMotion.h"
#include "State/AppState.h"
#include "State/HistoryStore.h"
#include "State/ModelCatalog.h"
#include "Support/Diagnostics.h"
#include "Support/Preferences.h"
#include "UI/AboutView.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/FeedbackView.h"
#include "UI/LanguagePicker.h"
#include "UI/ShortcutRecorder.h"
#include "UI/WhatsNewView.h"
#include "Updates/UpdateView.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

namespace {

struct Shot {
    // The state's name goes into the file name.
    const char* name;
    DictationState state;
};

// A desktop-like backdrop so the translucent surfaces read as they would on screen.
QImage backdrop(QSize size, bool dark) {
    // Premultiplied ARGB, so render() blends the translucent HUD pixels onto the gradient.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, dark ? QColor(0x2B, 0x33, 0x40) : QColor(0xC9, 0xD6, 0xE3));
    gradient.setColorAt(1, dark ? QColor(0x3C, 0x2E, 0x3A) : QColor(0xE8, 0xDF, 0xD0));
    painter.fillRect(image.rect(), gradient);
    return image;
}

void save(QWidget& widget, const QString& path) {
    // Showing the widget and waiting 60 ms lets layout and pending paints settle. The transparent
    // fill keeps unpainted areas clear.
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
    // The first take is three days old, and each next one is a day and an hour later: now−259200,
    // now−169200 and now−79200 seconds.
    qint64 when = QDateTime::currentSecsSinceEpoch() - 3 * 86400;
    for (const QString& text : texts) {
        RecordingMeta meta;
        meta.result = text;
        meta.rawResult = text;
        meta.modeName = QStringLiteral("Voice to Text");
        meta.duration = 4000;
        meta.datetime = QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        // Each take's folder is named after its start time in seconds, so the three never collide.
        const std::filesystem::path take = Paths::recordingsFolder() / std::to_string(when);
        std::filesystem::create_directories(take);
        // Only meta.json is written; the History page reads the takes from these files.
        std::ofstream(take / "meta.json") << meta.toJson().dump();
        when += 86400 + 3600;
    }
}

// An installer standing in each phase, for the update window's pictures.
class PosedInstaller : public UpdateInstaller {
public:
    // A default Setup; the phases come only from pose().
    PosedInstaller() : UpdateInstaller(Setup{}) {}
    // Does nothing, so the view can never start a real install.
    void install(const QString&) override {}
    // Sets the phase directly, with the failure text attached.
    void pose(Phase::Kind kind, const QString& failure = {}) { setPhase({kind, failure}); }
};

// The update window offering a version, in every phase, and failed at the verify step.
void renderUpdateWindow(const QString& folder, const char* appearance) {
    using Kind = UpdateInstaller::Phase::Kind;
    // Gives the application a version only when it has none, so the view has one to show beside
    // the offered 0.2.0.
    if (QCoreApplication::applicationVersion().isEmpty())
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    // Each pose replays the phases in order, so "failed" passes through downloading and verifying
    // first. The failure text is passed at every step.
    const std::pair<const char*, std::vector<Kind>> poses[] = {
        {"idle", {}},
        {"downloading", {Kind::downloading}},
        {"verifying", {Kind::downloading, Kind::verifying}},
        {"installing", {Kind::downloading, Kind::verifying, Kind::installing}},
        {"failed", {Kind::downloading, Kind::verifying, Kind::failed}},
    };
    for (const auto& [name, steps] : poses) {
        PosedInstaller installer;
        UpdateView view(QStringLiteral("0.2.0"), &installer);
        for (Kind kind : steps)
            installer.pose(kind, QStringLiteral("The download isn’t signed by Corvalen."));
        // The view is sized to its height for the content width, so the PNG has no empty margin
        // below.
        view.resize(UpdateView::contentWidth, view.heightForWidth(UpdateView::contentWidth));
        save(view, QStringLiteral("%1/update-%2-%3.png")
                       .arg(folder, QLatin1String(name), QLatin1String(appearance)));
    }
}

// The main window on every section, and the About, What's New and update windows, light and dark.
// The History page with its newest take selected, its recording a few seconds of rising and
// falling tone so the waveform has a shape, part of it played.
void renderHistoryDetail(const QString& folder) {
    const QList<HistoryEntry> entries = HistoryStore::shared().entries();
    // Without takes there is no entry to select, so no pictures are made.
    if (entries.isEmpty())
        return;
    // The list's first entry is treated as the newest.
    const HistoryEntry newest = entries.front();
    {
        const int rate = 16000;
        // Four seconds at 16 kHz makes 64,000 samples of a 220 Hz tone. The envelope stays between
        // 0.15 and 1.0, so the peak of 12000 fits in qint16.
        std::vector<qint16> samples(size_t(rate) * 4);
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = double(i) / rate;
            const double envelope =
                0.15 + 0.85 * std::fabs(std::sin(t * 2.3)) * (0.6 + 0.4 * std::sin(t * 7.1));
            samples[i] = qint16(12000 * envelope * std::sin(2 * M_PI * 220 * t));
        }
        // Two bytes per sample: 128,000 data bytes.
        const quint32 bytes = quint32(samples.size() * 2);
        std::ofstream wav(newest.folder.toStdString() + "/output.wav", std::ios::binary);
        const auto u32 = [&wav](quint32 v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
        const auto u16 = [&wav](quint16 v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
        // A standard WAV header: the RIFF size covers the 36 header bytes after it plus the data;
        // then a 16-byte fmt chunk with PCM format 1, one channel, the rate, a byte rate of
        // 32,000, a block of 2 bytes and 16 bits per sample.
        wav.write("RIFF", 4);
        u32(36 + bytes);
        wav.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        wav.write("data", 4);
        u32(bytes);
        // The samples are written as raw bytes in the machine's own byte order.
        wav.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
    }
    for (const char* appearance : {"light", "dark"}) {
        Preferences::standard().set(QStringLiteral("appearance"), appearance);
        AppState::shared().setMainSection(SidebarSection::history);
        MainWindowView view;
        view.resize(980, 640);
        view.show();
        auto* page = view.findChild<HistoryView*>();
        // Without a HistoryView the function stops, with no picture for either appearance.
        if (!page)
            return;
        // Selecting the take loads the WAV written above into the detail.
        page->select(newest.id);
        QTest::qWait(400); // the waveform's bars arrive from the pool
        save(view, QStringLiteral("%1/main-history-selected-%2.png").arg(folder, QLatin1String(appearance)));
    }
}

// The main window on every section, and the About and What's New windows, light and dark.
void renderWindows(const QString& folder) {
    Preferences& prefs = Preferences::standard();
    // Idle, so the pages carry no recording or error state.
    AppState::shared().setDictationState(DictationState::idle());
    // The first pass renders only Home, before any take exists, with an "-empty" suffix. The
    // second adds takes and renders every section.
    for (bool withTakes : {false, true}) {
        if (withTakes)
            addTakes();
        HistoryStore::shared().refresh();
        // The refresh is given 600 ms before the views are built.
        QTest::qWait(600);
        for (const char* appearance : {"light", "dark"}) {
            prefs.set(QStringLiteral("appearance"), appearance);
            for (SidebarSection section : SidebarSections::allCases()) {
                if (!withTakes && section != SidebarSection::home)
                    continue;
                AppState::shared().setMainSection(section);
                MainWindowView view;
                view.resize(980, 640);
                // For example "main-home-empty-light.png" in the first pass, and
                // "main-history-dark.png" in the second.
                save(view, QStringLiteral("%1/main-%2%3-%4.png")
                               .arg(folder, SidebarSections::rawValue(section).toLower(),
                                    withTakes || section != SidebarSection::home ? QString()
                                                                                 : QStringLiteral("-empty"),
                                    QLatin1String(appearance)));
            }
        }
    }
    // Runs after the takes exist, since it needs an entry to select.
    renderHistoryDetail(folder);
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        AboutView about;
        // Uses the height for the content width when that height is positive, and the size hint's
        // height otherwise.
        about.resize(AboutView::contentWidth, about.heightForWidth(AboutView::contentWidth) > 0
                                                  ? about.heightForWidth(AboutView::contentWidth)
                                                  : about.sizeHint().height());
        save(about, QStringLiteral("%1/about-%2.png").arg(folder, QLatin1String(appearance)));
        WhatsNewView whatsNew;
        whatsNew.resize(WhatsNewView::contentWidth, whatsNew.heightForWidth(WhatsNewView::contentWidth));
        save(whatsNew, QStringLiteral("%1/whatsnew-%2.png").arg(folder, QLatin1String(appearance)));
        // Captured a second time with index 4 set.
        whatsNew.setIndex(4);
        save(whatsNew,
             QStringLiteral("%1/whatsnew-unpublished-%2.png").arg(folder, QLatin1String(appearance)));
        renderUpdateWindow(folder, appearance);
    }
}

// The feedback endpoint for the feedback window's states: accepts, or refuses with "send_failed".
struct FeedbackEndpoint {
    QTcpServer server;
    // Read when each reply is written, so flipping it between two sends changes how the second one
    // is answered.
    bool accept = true;

    FeedbackEndpoint() {
        // Listens on a free port on localhost, which main then names as the service URL.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // Takes every queued connection, not only one per signal.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The request body is discarded; only the flag decides the reply.
                    socket->readAll();
                    const QByteArray body =
                        accept ? QByteArray(R"({"ok":true})") : QByteArray(R"({"error":"send_failed"})");
                    // The status and JSON body follow the flag, with Content-Length set to the
                    // body's size and Connection: close.
                    socket->write(
                        (accept ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 500 Internal Server Error\r\n") +
                        QByteArray(
                            "Content-Type: application/json\r\nConnection: close\r\nContent-Length: ") +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Closes after the one reply, and the socket deletes itself on disconnection.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};

// Waits for a state of the feedback window; says so when it never comes.
void settle(const std::function<bool()>& reached) {
    // Waits up to 5 s; on timeout it only warns on stderr, and the capture goes on.
    if (!QTest::qWaitFor(reached, 5000))
        std::fprintf(stderr, "render-screenshots: a feedback window state did not come\n");
}

// The feedback window: the empty form, a filled one with a screenshot, the diagnostics shown and
// a failed send, and the thanks; light and dark.
void renderFeedback(const QString& folder, FeedbackEndpoint& endpoint) {
    // Reduced motion is on for the whole function and reset to its default at the end.
    ReducedMotion::setForTesting(true); // the thanks without confetti mid-flight
    // The same diagnostics on every machine that renders them.
    static SessionInputTrust trust(true);
    Diagnostics::Probes probes;
    probes.osRelease = [] { return std::string("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"); };
    probes.kernelRelease = [] { return std::string("6.1.0-18-amd64"); };
    probes.cpuinfo = [] { return std::string("model name\t: AMD Ryzen 7 7840U w/ Radeon 780M Graphics\n"); };
    probes.processorCount = [] { return 16L; };
    probes.audioServer = [] { return std::string("PulseAudio (on PipeWire 0.3.65) 15.0.0"); };
    probes.trayPresent = [] { return true; };
    // No microphone probe is set.
    probes.microphone = nullptr;
    probes.trust = &trust;
    probes.inputDevice = [] {
        return QStringLiteral("Auto-detect → Built-in Microphone · Built-in · 48000 Hz · 2 ch");
    };
    probes.logTail = [] { return std::string("12-13 09:14:02.118 info  app: launched, version 1.0\n"); };
    Diagnostics::setProbesForTesting(probes);
    // A dark canvas with one lighter rectangle serves as the screenshot dropped into the form.
    QImage screenshot(1200, 800, QImage::Format_RGB32);
    screenshot.fill(QColor(0x2B, 0x33, 0x40));
    QPainter(&screenshot).fillRect(100, 100, 700, 450, QColor(0xE8, 0xDF, 0xD0));
    for (const char* appearance : {"light", "dark"}) {
        Preferences::standard().set(QStringLiteral("appearance"), appearance);
        const QString suffix = QLatin1String(appearance);
        {
            // A fresh view per appearance goes through the states in order: empty, filled with a
            // screenshot, diagnostics shown, a refused send, then an accepted send.
            FeedbackView view;
            save(view, QStringLiteral("%1/feedback-empty-%2.png").arg(folder, suffix));
            view.messageEditor()->setPlainText(QStringLiteral("The HUD stays on screen after a take ends."));
            view.emailField()->setText(QStringLiteral("ann@example.org"));
            QMimeData drop;
            drop.setImageData(screenshot);
            view.loadDrop(drop);
            settle([&] { return view.screenshot().has_value(); });
            view.previewLink()->click();
            settle([&] { return !view.diagnosticsText().isEmpty(); });
            // The endpoint refuses the first send, so the view shows its error.
            endpoint.accept = false;
            view.sendButton()->click();
            settle([&] { return view.error().has_value(); });
            // Down to the error banner and its mail button.
            if (auto* scroll = view.findChild<QScrollArea*>()) {
                QTest::qWait(60);
                // After 60 ms for layout, the view is scrolled to the bottom so the banner is in
                // the picture.
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            }
            save(view, QStringLiteral("%1/feedback-failed-%2.png").arg(folder, suffix));
            // The same view sends again, now accepted, to reach the thanks.
            endpoint.accept = true;
            view.sendButton()->click();
            settle([&] { return view.isSent(); });
            save(view, QStringLiteral("%1/feedback-sent-%2.png").arg(folder, suffix));
        }
    }
    // Both overrides are cleared, so later renderers see the real diagnostics and motion settings.
    Diagnostics::setProbesForTesting(std::nullopt);
    ReducedMotion::setForTesting(std::nullopt);
}

// The whole Settings page, and its Hotkeys section with the recorder capturing, light and dark.
void renderSettings(const QString& folder) {
    Preferences& prefs = Preferences::standard();
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        SettingsView page;
        page.resize(760, 640);
        // Showing the page and waiting 60 ms gives the content a size hint.
        page.show();
        QTest::qWait(60);
        // The page grows to its content's height plus 64, so the whole page fits in one picture.
        page.resize(760, page.content()->sizeHint().height() + 64);
        save(page, QStringLiteral("%1/settings-%2.png").arg(folder, QLatin1String(appearance)));
        auto* recorder =
            page.control<ShortcutRecorder>(QStringLiteral("Hotkeys"), QStringLiteral("Hands-free hotkey"));
        recorder->startCapturing();
        page.resize(760, 420);
        save(page,
             QStringLiteral("%1/settings-recorder-capturing-%2.png").arg(folder, QLatin1String(appearance)));
        // Hidden before the next appearance builds a new page.
        page.hide();
    }
}

// The first-run flow's four pages, light and dark: the model page before the download and once
// the model is on disk, and the last page after a first take.
void renderOnboarding(const QString& folder) {
    // The starter model file whose presence decides the model page's state.
    const std::filesystem::path starter =
        ModelCatalog::parakeetFolder(ParakeetVersion::v3) / "parakeet-tdt-0.6b-v3.nemo";
    for (const char* appearance : {"light", "dark"}) {
        Preferences::standard().set(QStringLiteral("appearance"), appearance);
        // The file is removed so the model page shows the state before the download.
        std::filesystem::remove(starter);
        ModelCatalog::shared().refreshInstallStates();
        // No last result, so the last page starts without a take.
        AppState::shared().setLastResult(QString());
        OnboardingView view;
        view.resize(980, 640);
        const QString suffix = QLatin1String(appearance);
        // Pages 1 to 3: each is shown, given 300 ms to fade in, saved, then left with Continue.
        for (int page = 1; page <= 3; ++page) {
            // Past the page's fade-in.
            view.show();
            QTest::qWait(300);
            save(view, QStringLiteral("%1/onboarding-%2-%3.png").arg(folder).arg(page).arg(suffix));
            view.continueButton()->click();
            QTest::qWait(250);
        }
        // A small file at the starter's path, and a refresh, make the catalog count the model as
        // installed.
        std::filesystem::create_directories(starter.parent_path());
        std::ofstream(starter) << "archive";
        ModelCatalog::shared().refreshInstallStates();
        QTest::qWait(300);
        // The view has not moved past the model page, so this captures it in its installed state.
        save(view, QStringLiteral("%1/onboarding-3-installed-%2.png").arg(folder, suffix));
        view.continueButton()->click();
        QTest::qWait(250);
        // A last result stands for the first take shown on page 4.
        AppState::shared().setLastResult(QStringLiteral("Let's move the review to Thursday afternoon."));
        QTest::qWait(300);
        save(view, QStringLiteral("%1/onboarding-4-%2.png").arg(folder, suffix));
        view.hide();
    }
    // Removes the file and clears the result, returning the catalog and state to how they were
    // before.
    std::filesystem::remove(starter);
    ModelCatalog::shared().refreshInstallStates();
    AppState::shared().setLastResult(QString());
}

// The Modes page with a Cohere Transcribe mode open in the editor, and its language list searched
// for a language Cohere cannot transcribe, light and dark.
void renderModes(const QString& folder) {
    // The mode is stored before any view is built, so the Modes page lists it.
    Mode meeting = ModesView::newMode(QStringLiteral("mode-meetings"), QStringLiteral("quote.bubble"));
    meeting.name = QStringLiteral("Meeting notes");
    meeting.description = QStringLiteral("Minutes from calls in Hebrew and French");
    meeting.voiceModelID = QStringLiteral("cohere-transcribe");
    meeting.language = QStringLiteral("he");
    meeting.languageModelID = QStringLiteral("apple-intelligence");
    meeting.prompt = QStringLiteral("Write tidy meeting minutes with one bullet per decision.");
    // Without the stored mode there is nothing to open, so no pictures are made.
    if (!Store::shared().save(meeting)) {
        std::fprintf(stderr, "could not store the Cohere mode\n");
        return;
    }
    Preferences& prefs = Preferences::standard();
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        AppState::shared().setMainSection(SidebarSection::modes);
        MainWindowView view;
        view.resize(980, 760);
        view.show();
        QTest::qWait(60);
        // Without a ModesView as the page the function stops.
        auto* page = qobject_cast<ModesView*>(view.page());
        if (!page)
            return;
        QListView* list = page->list();
        // The mode's row in the list; a click at its centre opens it in the editor.
        const int row = int(page->listedKeys().indexOf(meeting.key));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(row, 0)).center());
        save(view, QStringLiteral("%1/main-modes-cohere-%2.png").arg(folder, QLatin1String(appearance)));

        LanguagePicker* picker = page->editor()->languagePicker();
        // A click opens the picker, and typing "hebrew" into its search field filters the list.
        QTest::mouseClick(picker, Qt::LeftButton);
        QTest::keyClicks(picker->searchField(), QStringLiteral("hebrew"));
        QTest::qWait(60);
        QWidget* popover = picker->popover();
        if (!popover)
            return;
        // The button above its open list, as the user sees them.
        QImage image(QSize(LanguagePicker::popoverSize.width(), picker->height() + 4 + popover->height()),
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(DS::bg.resolve());
        QPainter painter(&image);
        // The picker is centred at the top and the popover drawn beneath it at the left edge.
        picker->render(&painter, QPoint((image.width() - picker->width()) / 2, 0));
        popover->render(&painter, QPoint(0, picker->height() + 4));
        painter.end();
        image.save(
            QStringLiteral("%1/language-picker-unsupported-%2.png").arg(folder, QLatin1String(appearance)));
        // The popover is closed before the next appearance.
        picker->closePopover();
    }
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // HOME and both XDG folders point into a temporary folder, so settings, data and recordings
    // are written there and removed on exit.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A fixed font makes the text look the same on every machine.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    // Before anything builds the service's addresses.
    FeedbackEndpoint endpoint;
    // Set before the folder argument is checked, so every later service address points at the
    // local endpoint.
    qputenv("CORVALEN_SERVICE_URL", "http://127.0.0.1:" + QByteArray::number(endpoint.server.serverPort()));
    // A missing folder argument ends the run with code 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: render-screenshots FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    // The recording shots start seven seconds in the past, so they show an elapsed time.
    const auto started = DictationState::Clock::now() - std::chrono::seconds(7);
    // Nine HUD states; "downloading" is the loading state with a progress of 0.42.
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
    // Set before any HUD is built.
    prefs.set(QStringLiteral("hudAlwaysVisible"), true);
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        const bool dark = QLatin1String(appearance) == QLatin1String("dark");
        // 2 appearances × 3 styles × 9 states make 54 files named
        // "hud-<style>-<state>-<appearance>.png".
        for (const char* style : {"pill", "panel", "notch"}) {
            prefs.set(QStringLiteral("hudStyle"), style);
            for (const Shot& shot : shots) {
                AppState::shared().setDictationState(shot.state);
                HUDRootView root(AppState::shared());
                // The size comes from the current style, which the preference above has just set.
                root.resize(HUDController::contentSize(HUDStyles::current(), 120));
                root.show();
                // 40 ms lets the new view lay out before it is painted onto the backdrop.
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
    // Five icon states.
    const Shot iconShots[] = {{"idle", DictationState::idle()},
                              {"recording", DictationState::recording(started)},
                              {"loading", DictationState::loadingModel()},
                              {"pasted", DictationState::pasted()},
                              {"error", DictationState::error(QStringLiteral("x"))}};
    // Five 48-pixel icons at a 56-pixel pitch with an 8-pixel margin: x = 8, 64, 120, 176 and 232,
    // the last ending at 280 of the 288-pixel width.
    QImage strip(5 * 56 + 8, 64, QImage::Format_ARGB32_Premultiplied);
    strip.fill(QColor(0xE8, 0xE8, 0xE8));
    QPainter stripPainter(&strip);
    int x = 8;
    for (const Shot& shot : iconShots) {
        // The tray renders the given state first; its icon is then taken at 48 pixels.
        tray.render(shot.state);
        stripPainter.drawImage(x, 8, tray.iconImage(48));
        x += 56;
    }
    stripPainter.end();
    strip.save(folder + QStringLiteral("/tray-icons.png"));

    // The menu is rebuilt for a recording state before it is captured.
    AppState::shared().setDictationState(DictationState::recording(started));
    tray.menuNeedsUpdate();
    QMenu* menu = tray.menu();
    // The menu is never shown, so it is sized to its hint before rendering.
    menu->resize(menu->sizeHint());
    QImage menuImage(menu->size(), QImage::Format_ARGB32_Premultiplied);
    menuImage.fill(Qt::white);
    menu->render(&menuImage);
    menuImage.save(folder + QStringLiteral("/tray-menu.png"));

    // renderWindows adds takes that stay in the temporary HOME for the later renderers;
    // renderFeedback uses the endpoint built above.
    renderWindows(folder);
    renderFeedback(folder, endpoint);
    ModelPagesShots::render(folder);
    renderSettings(folder);
    renderModes(folder);
    renderAgentCards(folder);
    renderOnboarding(folder);
    return 0;
}
