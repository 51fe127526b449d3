// A compositor that offers none of the protocols (weston): nothing can be typed, so a take's text
// is left on the clipboard with the sentence that says why, and no start notice promises keys.
#include "Engine/Paster.h"
#include "Harness/RunTask.h"
#include "Platform/Clipboard.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"
#include "WaylandSession.h"

#include <gtest/gtest.h>

using WaylandNoBackendTest = WaylandTestEnvironment;

TEST_F(WaylandNoBackendTest, TheTextStaysOnTheClipboardWithTheReason) {
    EXPECT_EQ(platform->injector(), nullptr);
    EXPECT_EQ(platform->frontWindow(), nullptr);
    EXPECT_FALSE(platform->trust()->isTrusted());
    EXPECT_EQ(platform->startNotice(), QString());
    const struct {
        bool incognito;
        const char* sentence;
    } rows[] = {
        {false, "This desktop doesn’t let apps paste — text copied to clipboard."},
        {true,
         "This desktop doesn’t let apps paste — text copied, and cleared from the clipboard in 30 seconds."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runTask(Paster::deliver(QStringLiteral("kept"), row.incognito, std::nullopt)),
                  PasteOutcome::copiedOnly(QString::fromUtf8(row.sentence)));
    }
}
