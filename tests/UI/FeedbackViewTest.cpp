#include "UI/FeedbackView.h"

#include "Engine/Paster.h"
#include "Harness/FakeService.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"
#include "Platform/FakeMicrophoneAccess.h"
#include "Platform/InputTrust.h"
#include "Platform/ReducedMotion.h"
#include "Support/AppLinks.h"
#include "Support/Diagnostics.h"
#include "Support/WebService.h"
#include "UI/AuxWindows.h"
#include "UI/ConfettiBurst.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/IconButton.h"
#include "UI/TechToggle.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QImageWriter>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <numbers>

using namespace std::chrono_literals;
using Feedback::Kind;

// Receives the mailto links the desktop would hand to the mail program.
class MailCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> links;

public Q_SLOTS:
    void open(const QUrl& url) { links.append(url); }
};

namespace {

class FeedbackViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(service().isRunning());
        ASSERT_EQ(AppLinks::feedback().port(), service().port());
        service().reset();
        WebService::setTimeoutsForTesting(WebService::Timeouts{5s, 5s, 5s});
        ReducedMotion::setForTesting(false);
        Paster::useBackends({&clipboard, nullptr, nullptr, nullptr});
        Diagnostics::Probes probes;
        probes.osRelease = [] { return std::string("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"); };
        probes.kernelRelease = [] { return std::string("6.1.0"); };
        probes.cpuinfo = [] { return std::string("model name : Test CPU\n"); };
        probes.processorCount = [] { return 4L; };
        probes.audioServer = [] { return std::string("PulseAudio 16.1"); };
        probes.trayPresent = [] { return true; };
        probes.microphone = &microphone;
        probes.trust = &trust;
        probes.inputDevice = [] { return QStringLiteral("Auto-detect → Test Mic"); };
        probes.logTail = [this] {
            ++reports;
            return std::string("12-13 04:00:00.000 info  app: launched\n");
        };
        Diagnostics::setProbesForTesting(probes);
        view = std::make_unique<FeedbackView>();
        view->show();
    }
    void TearDown() override {
        view.reset();
        AuxWindows::destroyAll();
        FeedbackView::setFileChooserForTesting({});
        Diagnostics::setProbesForTesting(std::nullopt);
        Paster::useBackends({});
        ReducedMotion::setForTesting(std::nullopt);
        WebService::setTimeoutsForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }
    static FakeService& service() { return FakeService::shared(); }

public:
    void type(const QString& message) { view->messageEditor()->setPlainText(message); }
    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    nlohmann::json lastReport() const {
        const auto requests = service().requests();
        return requests.empty() ? nlohmann::json()
                                : nlohmann::json::parse(requests.back()["body"].get<std::string>());
    }
    std::filesystem::path pngFile(const std::string& name, int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "png").write(image);
        writeText(home() / name, bytes.toStdString());
        return home() / name;
    }
    double sendOpacity() const {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->sendButton()->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }

    FakeClipboard clipboard;
    FakeMicrophoneAccess microphone;
    SessionInputTrust trust{true};
    std::atomic<int> reports{0};
    std::unique_ptr<FeedbackView> view;
};

TEST_F(FeedbackViewTest, TheKindSetsDiagnosticsUntilTheUserFlipsTheSwitch) {
    struct Step {
        const char* name;
        std::function<void(FeedbackViewTest&)> act;
        Kind kind;
        bool diagnostics;
        const char* caption;
        const char* placeholder;
    };
    const Step steps[] = {
        {"a new form", [](FeedbackViewTest&) {}, Kind::bug, true, "Goes straight to the maintainer.",
         "What happened, and what did you expect instead?"},
        {"Idea", [](FeedbackViewTest& t) { t.click(t.view->kindButton(Kind::idea)); }, Kind::idea, false,
         "Read by a human, always.", "What would you like Corvalen to do?"},
        {"Bug again", [](FeedbackViewTest& t) { t.click(t.view->kindButton(Kind::bug)); }, Kind::bug, true,
         "Goes straight to the maintainer.", "What happened, and what did you expect instead?"},
        {"the user switches it off", [](FeedbackViewTest& t) { t.click(t.view->diagnosticsSwitch()); },
         Kind::bug, false, "Goes straight to the maintainer.",
         "What happened, and what did you expect instead?"},
        {"Other", [](FeedbackViewTest& t) { t.click(t.view->kindButton(Kind::other)); }, Kind::other, false,
         "Read by a human, always.", "Say anything."},
        {"Bug keeps the user's choice", [](FeedbackViewTest& t) { t.click(t.view->kindButton(Kind::bug)); },
         Kind::bug, false, "Goes straight to the maintainer.",
         "What happened, and what did you expect instead?"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(*this);
        EXPECT_EQ(view->kind(), step.kind);
        EXPECT_EQ(view->includeDiagnostics(), step.diagnostics);
        EXPECT_EQ(view->diagnosticsSwitch()->isChecked(), step.diagnostics);
        EXPECT_EQ(view->footerCaption().toStdString(), step.caption);
        EXPECT_EQ(view->messageEditor()->placeholderText().toStdString(), step.placeholder);
        for (Kind kind : Feedback::allKinds)
            EXPECT_EQ(view->kindButton(kind)->isChecked(), kind == step.kind);
    }
}

TEST_F(FeedbackViewTest, SendNeedsVisibleTextAndSendsTheMessageAsTypedAndTheAddressTrimmed) {
    struct Case {
        const char* message;
        bool enabled;
    };
    const Case cases[] = {{"", false}, {"  \n\t ", false}, {" x ", true}};
    for (const Case& c : cases) {
        type(QString::fromUtf8(c.message));
        EXPECT_EQ(view->sendButton()->isEnabled(), c.enabled) << c.message;
        EXPECT_DOUBLE_EQ(sendOpacity(), c.enabled ? 1.0 : 0.4) << c.message;
    }
    click(view->kindButton(Kind::idea));
    view->emailField()->setText(QStringLiteral("  ann@example.org \n"));
    click(view->sendButton());
    ASSERT_TRUE(waitFor([this] { return view->isSent(); }));
    const nlohmann::json report = lastReport();
    EXPECT_EQ(report["message"], " x ");
    EXPECT_EQ(report["email"], "ann@example.org");
    EXPECT_EQ(report["kind"], "idea");
    EXPECT_FALSE(report.contains("diagnostics"));
    EXPECT_EQ(reports.load(), 0) << "diagnostics gathered though they were off";
    EXPECT_EQ(
        view->thanksText().toStdString(),
        "We read every one. You'll hear back at ann@example.org when it's fixed — often in the next update.");
}

TEST_F(FeedbackViewTest, AnAddressOfBlanksIsSentEmptyAndTheThanksDoNotNameIt) {
    type(QStringLiteral("It broke."));
    view->emailField()->setText(QStringLiteral("   "));
    click(view->sendButton());
    ASSERT_TRUE(waitFor([this] { return view->isSent(); }));
    EXPECT_EQ(lastReport()["email"], "");
    EXPECT_EQ(view->thanksText().toStdString(), "We read every one. Fixes and ideas show up in What's New.");
}

TEST_F(FeedbackViewTest, TheReportIsFetchedOnceAndAFailedSendKeepsEverythingAndOffersMail) {
    // The first report fails; the second goes through.
    service().setRoute("/api/feedback",
                       {{"status", 500}, {"json", {{"error", "send_failed"}}}, {"times", 1}});
    MailCatcher mail;
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &mail, "open");
    type(QStringLiteral("Crash & burn + more"));
    view->emailField()->setText(QStringLiteral("ann@example.org"));
    click(view->sendButton());
    EXPECT_EQ(view->sendButton()->text(), QStringLiteral("Sending…"));
    EXPECT_FALSE(view->sendButton()->isEnabled());
    ASSERT_TRUE(waitFor([this] { return !view->isSending(); }));

    ASSERT_TRUE(view->error().has_value());
    EXPECT_EQ(view->error()->toStdString(),
              "The server took the report but couldn't mail it. Try again, or send by email.");
    EXPECT_EQ(view->messageEditor()->toPlainText(), QStringLiteral("Crash & burn + more"));
    EXPECT_EQ(view->emailField()->text(), QStringLiteral("ann@example.org"));
    EXPECT_EQ(view->sendButton()->text(), QStringLiteral("Send"));
    const std::string diagnostics = lastReport()["diagnostics"];
    EXPECT_EQ(diagnostics, view->diagnosticsText().toStdString());
    EXPECT_NE(diagnostics.find("Recent log\n12-13 04:00:00.000 info  app: launched\n"), std::string::npos);

    click(view->mailButton());
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    ASSERT_EQ(mail.links.size(), 1);
    EXPECT_EQ(mail.links[0].path(), QStringLiteral("support@corvalen.app"));
    const QString query = mail.links[0].query(QUrl::FullyEncoded);
    const QString body = QUrl::fromPercentEncoding(query.section(QStringLiteral("&body="), 1).toLatin1());
    EXPECT_EQ(body, QStringLiteral("Crash & burn + more\n\n--- diagnostics ---\n") + view->diagnosticsText());
    EXPECT_FALSE(view->isSent()) << "the window stays as it is";

    click(view->sendButton());
    ASSERT_TRUE(waitFor([this] { return view->isSent(); }));
    EXPECT_EQ(service().requests().size(), 2u);
    EXPECT_EQ(lastReport()["diagnostics"], diagnostics);
    EXPECT_EQ(reports.load(), 1) << "the report is gathered once per window";
}

TEST_F(FeedbackViewTest, UnfoldingThePreviewFetchesTheReportEvenWithTheSwitchOff) {
    click(view->kindButton(Kind::other));
    ASSERT_FALSE(view->includeDiagnostics());
    EXPECT_EQ(view->previewLink()->text(), QStringLiteral("See exactly what's included"));
    click(view->previewLink());
    EXPECT_TRUE(view->showsDiagnostics());
    EXPECT_EQ(view->previewLink()->text(), QStringLiteral("Hide what's included"));
    ASSERT_TRUE(waitFor([this] { return !view->preview()->toPlainText().isEmpty(); }));
    EXPECT_TRUE(view->preview()->toPlainText().startsWith(QStringLiteral("Corvalen ")));
    click(view->previewLink());
    click(view->previewLink());
    EXPECT_EQ(reports.load(), 1);
}

TEST_F(FeedbackViewTest, ScreenshotsComeFromTheClipboardOrAFileAndAnUnreadableOneKeepsTheFormer) {
    int chooserCalls = 0;
    std::optional<QString> chosen;
    FeedbackView::setFileChooserForTesting([&] {
        ++chooserCalls;
        return chosen;
    });
    chosen = QString::fromStdString(pngFile("first.png", 40, 30).string());
    click(view->wellButton());
    ASSERT_TRUE(waitFor([this] { return view->screenshot().has_value(); }));
    EXPECT_EQ(view->screenshot()->filename, QStringLiteral("first.png"));
    EXPECT_EQ(chooserCalls, 1);

    writeText(home() / "notes.txt", "plain text");
    chosen = QString::fromStdString((home() / "notes.txt").string());
    view->removeButton()->click();
    EXPECT_FALSE(view->screenshot().has_value());
    click(view->wellButton());
    ASSERT_TRUE(waitFor([this] { return view->error().has_value(); }));
    EXPECT_EQ(view->error()->toStdString(),
              "That file isn’t an image Corvalen can read. The existing attachment is untouched.");

    // With an image on the clipboard a click takes it, no chooser.
    QImage copied(20, 10, QImage::Format_RGB32);
    copied.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(copied);
    clipboard.content = {{QStringLiteral("image/png"), bytes}};
    click(view->wellButton());
    ASSERT_TRUE(waitFor([this] { return view->screenshot().has_value(); }));
    EXPECT_EQ(chooserCalls, 2);
    EXPECT_EQ(view->screenshot()->filename, QStringLiteral("screenshot.png"));
    EXPECT_FALSE(view->error().has_value()) << "an attachment clears the error";

    // A drop of two files uses the first; a text file keeps the screenshot and says so.
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(QString::fromStdString(pngFile("a.png", 8, 8).string())),
                 QUrl::fromLocalFile(QString::fromStdString(pngFile("b.png", 9, 9).string()))});
    EXPECT_TRUE(view->loadDrop(two));
    ASSERT_TRUE(waitFor([this] { return view->screenshot()->filename == QLatin1String("a.png"); }));
    QMimeData text;
    text.setUrls({QUrl::fromLocalFile(QString::fromStdString((home() / "notes.txt").string()))});
    EXPECT_TRUE(view->loadDrop(text));
    ASSERT_TRUE(waitFor([this] { return view->error().has_value(); }));
    EXPECT_EQ(view->screenshot()->filename, QStringLiteral("a.png"));
    QMimeData nothing;
    nothing.setText(QStringLiteral("words"));
    EXPECT_FALSE(view->loadDrop(nothing));

    type(QStringLiteral("see picture"));
    click(view->sendButton());
    ASSERT_TRUE(waitFor([this] { return view->isSent(); }));
    EXPECT_EQ(lastReport()["screenshot"]["filename"], "a.png");
    EXPECT_EQ(lastReport()["screenshot"]["type"], "image/png");
}

TEST_F(FeedbackViewTest, ClosingDuringASlowSendLeavesNothingBehindAndTheNextOpeningIsEmpty) {
    view.reset();
    service().setRoute("/api/feedback", {{"stall", 1.5}});
    AuxWindows::showFeedback();
    QPointer<FeedbackView> open = AuxWindows::window(QStringLiteral("feedback"))->findChild<FeedbackView*>();
    ASSERT_TRUE(open);
    open->messageEditor()->setPlainText(QStringLiteral("slow one"));
    click(open->kindButton(Kind::idea));
    click(open->sendButton());
    ASSERT_TRUE(open->isSending());
    click(open->closeButton());
    EXPECT_FALSE(AuxWindows::window(QStringLiteral("feedback")));
    ASSERT_TRUE(waitFor([&] { return !open; }));
    // The answer comes to a window that is gone.
    QTest::qWait(2500);
    EXPECT_EQ(service().requests().size(), 1u);

    AuxWindows::showFeedback();
    auto* fresh = AuxWindows::window(QStringLiteral("feedback"))->findChild<FeedbackView*>();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->messageEditor()->toPlainText().isEmpty());
    EXPECT_EQ(fresh->kind(), Kind::bug);
    EXPECT_FALSE(fresh->isSending());
}

TEST_F(FeedbackViewTest, ReducedMotionShowsTheThanksWithoutConfetti) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "full motion");
        ReducedMotion::setForTesting(reduced);
        view = std::make_unique<FeedbackView>();
        view->show();
        type(QStringLiteral("thanks"));
        click(view->sendButton());
        ASSERT_TRUE(waitFor([this] { return view->isSent(); }));
        EXPECT_TRUE(view->doneButton()->isVisible());
        EXPECT_EQ(view->confetti()->isActive(), !reduced);
        if (!reduced) {
            EXPECT_TRUE(waitFor([this] { return view->confetti()->progress() >= 1; }, 4000));
        }
    }
}

TEST(FeedbackViewLabels, SizesReadInDecimalUnits) {
    struct Case {
        qint64 bytes;
        const char* label;
    };
    const Case cases[] = {
        {1'499, "1 KB"}, {999'999, "1000 KB"}, {1'000'000, "1.0 MB"}, {2'500'000, "2.5 MB"}, {0, "0 KB"}};
    for (const Case& c : cases)
        EXPECT_EQ(FeedbackView::byteLabel(c.bytes).toStdString(), c.label) << c.bytes;
}

TEST(FeedbackViewConfetti, PiecesTakeThePaletteInTurnAndStayInTheirRanges) {
    const auto pieces = ConfettiBurst::make(38);
    ASSERT_EQ(pieces.size(), 38u);
    const DS::Color palette[] = {DS::signalA, DS::signalB, DS::ok, DS::signalInk, DS::ink3};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        EXPECT_EQ(p.color, palette[i % 5]);
        EXPECT_NEAR(p.angle, 2 * std::numbers::pi * i / 38, 0.25 + 1e-9);
        EXPECT_TRUE(p.distance >= 90 && p.distance <= 230);
        EXPECT_TRUE(p.spin >= -540 && p.spin <= 540);
        EXPECT_TRUE(p.width >= 4 && p.width <= 8 && p.height >= 8 && p.height <= 14);
        EXPECT_TRUE(p.delay >= 0 && p.delay <= 0.12);
    }
}

TEST(ReducedMotionSettings, KDEsInstantAnimationsAreReducedMotion) {
    struct Case {
        const char* name;
        const char* kdeglobals;
        bool off;
    };
    const Case cases[] = {
        {"instant", "[General]\nfoo=1\n[KDE]\nAnimationDurationFactor=0\n", true},
        {"instant, written as a decimal", "[KDE]\r\nAnimationDurationFactor=0.0\r\n", true},
        {"slowed down", "[KDE]\nAnimationDurationFactor=0.5\n", false},
        {"in another group", "[Other]\nAnimationDurationFactor=0\n", false},
        {"not set", "[KDE]\nSingleClick=false\n", false},
        {"garbage", "[KDE]\nAnimationDurationFactor=fast\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReducedMotion::kdeAnimationsOff(c.kdeglobals), c.off) << c.name;
}

} // namespace

#include "FeedbackViewTest.moc"
