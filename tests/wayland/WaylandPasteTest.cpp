// The paste path in a headless sway session: keystrokes through the virtual keyboard, CLIPBOARD
// and PRIMARY through data control, the window in front through foreign toplevels. The targets
// are real programs: the Qt TextTarget on Qt's Wayland platform, and foot running cat.
#include "Engine/Paster.h"
#include "Harness/RunTask.h"
#include "Platform/Clipboard.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Platform/FrontWindow.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"
#include "WaylandSession.h"

#include <QBuffer>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using Kind = WaylandTarget::Kind;

class WaylandPasteTest : public WaylandTestEnvironment {
protected:
    PasteOutcome deliver(const QString& text, std::optional<RunningApplication> target = std::nullopt) {
        return runTask(Paster::deliver(text, false, target));
    }
    // The clean-up after a paste runs 1.6 s later.
    static void waitForCleanup() {
        EXPECT_TRUE(waitFor([] { return !Paster::isCleanupPending(); }, 10000));
    }
    std::optional<QString> frontAppId() {
        const std::optional<RunningApplication> front = platform->frontWindow()->frontmost();
        return front ? std::optional(front->name) : std::nullopt;
    }
};

QByteArray smallPng() {
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 36, y * 50, (x ^ y) * 30, 255 - x * y));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

TEST_F(WaylandPasteTest, EveryFacilityOfTheSessionIsThere) {
    EXPECT_FALSE(platform->isX11());
    EXPECT_NE(platform->injector(), nullptr);
    EXPECT_NE(platform->frontWindow(), nullptr);
    EXPECT_TRUE(platform->trust()->isTrusted());
    EXPECT_EQ(platform->shortcuts(), nullptr) << "no key grabs exist on Wayland";
    // Alt held alone can only be seen on the keyboards' devices here, which stay closed until the
    // user's switch allows them.
    ASSERT_NE(platform->keyboardReader(), nullptr);
    EXPECT_EQ(platform->monitor(), platform->keyboardReader());
    EXPECT_FALSE(platform->keyboardReader()->readingAllowed());
    EXPECT_EQ(
        platform->startNotice(),
        QStringLiteral("Bind “corvalen --toggle”, or “corvalen --hold” and “--release”, to keys in your "
                       "compositor’s configuration."));
}

// Shift+Insert with the text in CLIPBOARD (the Qt field pastes that) and PRIMARY (the terminal
// pastes that); afterwards both hold what the user had there.
TEST_F(WaylandPasteTest, TheTakeReachesAQtWindowAndATerminalAndBothSelectionsComeBack) {
    struct Row {
        const char* name;
        Kind kind;
        QString appId;
    };
    const Row rows[] = {{"Qt window", Kind::qtWindow, QStringLiteral("texttarget")},
                        {"foot running cat", Kind::terminal, QStringLiteral("footcat")}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        copy("the user's clipboard");
        copy("the user's highlight", {}, true);
        WaylandTarget target({.kind = row.kind, .appId = row.appId});
        ASSERT_TRUE(target.isReady());
        ASSERT_TRUE(waitFor([&] { return frontAppId() == row.appId; }));
        const std::optional<RunningApplication> front = Paster::currentTarget();
        ASSERT_TRUE(front);
        EXPECT_EQ(deliver(QStringLiteral("Hello there"), front), PasteOutcome::pasted());
        EXPECT_TRUE(target.waitForText(QStringLiteral("Hello there"))) << target.text().toStdString();
        waitForCleanup();
        EXPECT_EQ(paste(), QByteArray("the user's clipboard"));
        EXPECT_EQ(paste({}, true), QByteArray("the user's highlight"));
        EXPECT_EQ(target.text(), QStringLiteral("Hello there")) << "nothing typed twice";
    }
}

// What the user had on the clipboard, an image included, returns byte for byte with every type.
TEST_F(WaylandPasteTest, AnImageOnTheClipboardReturnsByteForByte) {
    const QByteArray png = smallPng();
    ASSERT_FALSE(png.isEmpty());
    copy(png, QStringLiteral("image/png"));
    ASSERT_EQ(platform->clipboard()->types(), QStringList{QStringLiteral("image/png")});
    WaylandTarget target;
    ASSERT_TRUE(target.isReady());
    EXPECT_EQ(deliver(QStringLiteral("caption")), PasteOutcome::pasted());
    EXPECT_TRUE(target.waitForText(QStringLiteral("caption")));
    EXPECT_EQ(paste(), QByteArray("caption"));
    waitForCleanup();
    EXPECT_EQ(paste(QStringLiteral("image/png")), png);
    EXPECT_EQ(run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")}).output,
              QByteArray("image/png\n"));
}

// Another program copying before the clean-up keeps its own content.
TEST_F(WaylandPasteTest, ACopyMadeMeanwhileWins) {
    copy("before");
    WaylandTarget target;
    ASSERT_TRUE(target.isReady());
    EXPECT_EQ(deliver(QStringLiteral("dictated")), PasteOutcome::pasted());
    EXPECT_EQ(paste(), QByteArray("dictated"));
    copy("copied meanwhile");
    waitForCleanup();
    EXPECT_EQ(paste(), QByteArray("copied meanwhile"));
    EXPECT_EQ(Paster::pendingAction(), std::nullopt);
}

// One keyboard for the whole run: no paste loses its first key to a keymap change.
TEST_F(WaylandPasteTest, TenPastesInARowLoseNoKey) {
    WaylandTarget target;
    ASSERT_TRUE(target.isReady());
    QString expected;
    for (int i = 1; i <= 10; ++i) {
        const QString word = QStringLiteral("w%1 ").arg(i);
        expected += word;
        EXPECT_EQ(deliver(word), PasteOutcome::pasted()) << i;
        ASSERT_TRUE(target.waitForText(expected)) << i << ": " << target.text().toStdString();
    }
}

// Read-aloud takes the highlighted text from PRIMARY, with no copy keystroke. (The highlight is
// wl-copy's: the compositor lets a window set PRIMARY only on a real input event.)
TEST_F(WaylandPasteTest, TheSelectionIsCapturedFromPrimary) {
    copy("on the clipboard");
    WaylandTarget target({.select = QStringLiteral("highlighted words")});
    ASSERT_TRUE(target.isReady());
    copy("highlighted words", {}, true);
    const Paster::Selection selection = runTask(Paster::captureSelection());
    EXPECT_EQ(selection.copied, QStringLiteral("highlighted words"));
    EXPECT_EQ(selection.existing, QStringLiteral("on the clipboard"));
    EXPECT_EQ(target.text(), QStringLiteral("highlighted words")) << "no key reached the window";
}

// The window in front when the take ended is brought back before the paste; one that has gone
// gets the text on the clipboard and the sentence naming it.
TEST_F(WaylandPasteTest, TheTargetIsBroughtBackOrNamedWhenGone) {
    WaylandTarget first({.appId = QStringLiteral("first")});
    ASSERT_TRUE(first.isReady());
    ASSERT_TRUE(waitFor([&] { return frontAppId() == QStringLiteral("first"); }));
    const std::optional<RunningApplication> target = Paster::currentTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->name, QStringLiteral("first"));

    WaylandTarget second({.appId = QStringLiteral("second")});
    ASSERT_TRUE(second.isReady());
    ASSERT_TRUE(waitFor([&] { return frontAppId() == QStringLiteral("second"); }));
    EXPECT_EQ(deliver(QStringLiteral("to the first"), target), PasteOutcome::pasted());
    EXPECT_TRUE(first.waitForText(QStringLiteral("to the first")));
    EXPECT_EQ(frontAppId(), QStringLiteral("first"));
    EXPECT_EQ(second.text(), QString());

    first.kill();
    ASSERT_TRUE(waitFor([&] { return platform->frontWindow()->isTerminated(*target); }));
    EXPECT_EQ(deliver(QStringLiteral("nowhere"), target),
              PasteOutcome::copiedOnly(
                  QStringLiteral("first didn’t come back to the front — text copied to clipboard.")));
    EXPECT_EQ(paste(), QByteArray("nowhere"));
}

// A reader that stops reading halfway (a clipboard manager giving up, a pipe into head) must not
// take the program down: what we serve stays served.
TEST_F(WaylandPasteTest, AReaderThatHangsUpMidTransferHarmsNothing) {
    const QByteArray large(4 << 20, 'x');
    platform->clipboard()->write({{QStringLiteral("application/octet-stream"), large}});
    EXPECT_EQ(
        run(QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("wl-paste --type application/octet-stream | head -c 10")})
            .output,
        QByteArray(10, 'x'));
    EXPECT_EQ(paste(QStringLiteral("application/octet-stream")).size(), large.size());
}
