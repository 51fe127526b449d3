#include "Platform/KeyboardPlatform.h"
#include "Harness/TestEnvironment.h"
#include "Platform/InputTrust.h"

#include <gtest/gtest.h>

class KeyboardPlatformTest : public TestEnvironment {};

// Under Wayland an X server may still answer (Xwayland), but its grabs and keystrokes would reach
// only X11 windows: the session counts as one without keys and paste, and says why.
TEST_F(KeyboardPlatformTest, AWaylandSessionHasNoKeysOrPasteAndSaysWhy) {
    const QByteArray previous = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    std::unique_ptr<KeyboardPlatform> platform = KeyboardPlatform::forSession();
    if (previous.isNull())
        qunsetenv("WAYLAND_DISPLAY");
    else
        qputenv("WAYLAND_DISPLAY", previous);

    EXPECT_FALSE(platform->isX11());
    EXPECT_EQ(platform->shortcuts(), nullptr);
    EXPECT_EQ(platform->monitor(), nullptr);
    EXPECT_EQ(platform->injector(), nullptr);
    EXPECT_FALSE(platform->trust()->isTrusted());
    EXPECT_EQ(platform->trust()->untrustedReason(), QStringLiteral("Paste needs an X11 session for now"));
    EXPECT_NE(platform->clipboard(), nullptr);
}
