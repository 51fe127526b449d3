#include "Support/AppLinks.h"
#include "Harness/TestEnvironment.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

class AppLinksTest : public TestEnvironment {};

std::string text(const QUrl& url) {
    return url.toString().toStdString();
}

TEST_F(AppLinksTest, TheFourWebAddressesAreOnTheServiceHost) {
    struct Case {
        const char* service;
        const char* site;
        const char* download;
        const char* versionJSON;
        const char* feedback;
    };
    const Case cases[] = {
        {"https://corvalen.app", "https://corvalen.app/", "https://corvalen.app/download",
         "https://corvalen.app/version.json", "https://corvalen.app/api/feedback"},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123/", "http://127.0.0.1:8123/download",
         "http://127.0.0.1:8123/version.json", "http://127.0.0.1:8123/api/feedback"},
        {"http://localhost:9/staging/", "http://localhost:9/staging/", "http://localhost:9/staging/download",
         "http://localhost:9/staging/version.json", "http://localhost:9/staging/api/feedback"},
    };
    for (const Case& c : cases) {
        const AppLinks::Addresses a = AppLinks::forService(QUrl(QString::fromUtf8(c.service)));
        EXPECT_EQ(text(a.site), c.site);
        EXPECT_EQ(text(a.download), c.download);
        EXPECT_EQ(text(a.versionJSON), c.versionJSON);
        EXPECT_EQ(text(a.feedback), c.feedback);
        for (const QUrl& url : {a.site, a.download, a.versionJSON, a.feedback})
            EXPECT_EQ(url.authority(), QUrl(QString::fromUtf8(c.service)).authority()) << text(url);
    }
}

TEST_F(AppLinksTest, SupportLinksAreAMailLinkAndAChatLink) {
    const AppLinks::Addresses a = AppLinks::forService(QUrl(QStringLiteral("http://127.0.0.1:1")));
    EXPECT_EQ(a.support.scheme(), QStringLiteral("mailto"));
    EXPECT_TRUE(a.support.path().contains(QLatin1Char('@')));
    EXPECT_EQ(a.whatsapp.scheme(), QStringLiteral("https"));
    EXPECT_EQ(a.whatsapp.host(), QStringLiteral("wa.me"));
    EXPECT_FALSE(a.whatsapp.path().mid(1).isEmpty());
}

TEST_F(AppLinksTest, OnlyAnHttpAddressWithAHostReplacesTheBuiltInService) {
    const QUrl builtIn(QString::fromLatin1(AppLinks::builtInServiceURL));
    EXPECT_EQ(AppLinks::serviceURL(nullptr), builtIn);
    EXPECT_EQ(AppLinks::serviceURL(""), builtIn);
    EXPECT_EQ(AppLinks::serviceURL("not an address"), builtIn);
    EXPECT_EQ(AppLinks::serviceURL("ftp://files.example"), builtIn);
    EXPECT_EQ(AppLinks::serviceURL("file:///etc/passwd"), builtIn);
    EXPECT_EQ(AppLinks::serviceURL("http://127.0.0.1:8123"), QUrl(QStringLiteral("http://127.0.0.1:8123")));
}

// Built once from the environment at first use, then the same for the whole run. No other test
// in this program reads the process-wide addresses, and CTest runs each case in its own process.
TEST_F(AppLinksTest, TheProcessAddressesComeFromTheEnvironmentOnceAtFirstUse) {
    setenv(AppLinks::serviceURLVariable, "http://127.0.0.1:8123", 1);
    const QUrl first = AppLinks::versionJSON();
    setenv(AppLinks::serviceURLVariable, "http://127.0.0.1:9999", 1);

    EXPECT_EQ(text(first), "http://127.0.0.1:8123/version.json");
    EXPECT_EQ(AppLinks::versionJSON(), first);
    EXPECT_EQ(text(AppLinks::site()), "http://127.0.0.1:8123/");
    EXPECT_EQ(text(AppLinks::download()), "http://127.0.0.1:8123/download");
    EXPECT_EQ(text(AppLinks::feedback()), "http://127.0.0.1:8123/api/feedback");
    unsetenv(AppLinks::serviceURLVariable);
}

} // namespace
