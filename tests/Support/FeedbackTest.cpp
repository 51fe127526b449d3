#include "Support/Feedback.h"

#include "BuildInfo.h"
#include "Harness/FakeService.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"
#include "Support/AppLinks.h"
#include "Support/WebService.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Feedback::Kind;
using Feedback::SendError;

namespace {

QImage picture(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(30, 140, 90));
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::white);
    return image;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, format).write(image);
    return bytes;
}

Feedback::Attachment attachmentOfLength(qsizetype characters) {
    Feedback::Attachment attachment;
    attachment.filename = QStringLiteral("big.png");
    attachment.base64 = QString(characters, QLatin1Char('A'));
    return attachment;
}

class FeedbackTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(service().isRunning());
        ASSERT_EQ(AppLinks::feedback().port(), service().port());
        service().reset();
        WebService::setTimeoutsForTesting(WebService::Timeouts{400ms, 400ms, 400ms});
    }
    void TearDown() override {
        WebService::setTimeoutsForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }
    static FakeService& service() { return FakeService::shared(); }

    static std::optional<SendError> send(const QString& message,
                                         std::optional<QString> diagnostics = std::nullopt,
                                         std::optional<Feedback::Attachment> screenshot = std::nullopt) {
        return runTask(Feedback::send(Kind::bug, message, QStringLiteral("ann@example.org"),
                                      std::move(diagnostics), std::move(screenshot)));
    }
};

TEST_F(FeedbackTest, TheReportCarriesItsKeysAsCompactJSONWithTheServicesHeaders) {
    struct Case {
        const char* name;
        std::optional<QString> diagnostics;
        bool screenshot;
        bool hasDiagnostics;
    };
    const Case cases[] = {
        {"no diagnostics", std::nullopt, false, false},
        {"empty diagnostics", QString(), false, false},
        {"diagnostics and a screenshot", QStringLiteral("Corvalen 1.0 (?)\nline"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        std::optional<Feedback::Attachment> screenshot;
        if (c.screenshot)
            screenshot = runTask(Feedback::attachment(picture(20, 10), QStringLiteral("shot.jpeg")));
        const auto failure = runTask(Feedback::send(Kind::idea, QStringLiteral("  Hi & bye / ✓\n"), QString(),
                                                    c.diagnostics, screenshot));
        EXPECT_FALSE(failure.has_value());

        const auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
        EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
        const std::string body = requests[0]["body"];
        const nlohmann::json report = nlohmann::json::parse(body);
        EXPECT_EQ(report.dump(), body) << "not compact";
        nlohmann::json expected = {{"kind", "idea"},
                                   {"message", "  Hi & bye / ✓\n"},
                                   {"email", ""},
                                   {"version", CORVALEN_VERSION " (" CORVALEN_BUILD ")"}};
        if (c.hasDiagnostics)
            expected["diagnostics"] = "Corvalen 1.0 (?)\nline";
        if (screenshot)
            expected["screenshot"] = {{"content", screenshot->base64.toStdString()},
                                      {"filename", "shot.png"},
                                      {"type", "image/png"}};
        EXPECT_EQ(report, expected);
    }
}

TEST_F(FeedbackTest, ReportsBeyondEitherLimitAreRefusedWithoutARequest) {
    // The stand-in takes its time to read and log 6 MB.
    WebService::setTimeoutsForTesting(WebService::Timeouts{30s, 30s, 30s});
    // The body's length with an empty message and no screenshot; the message pads it.
    const qsizetype bare = Feedback::reportBody(Kind::bug, QString(), QStringLiteral("ann@example.org"),
                                                std::nullopt, std::nullopt)
                               .size();
    struct Case {
        const char* name;
        QString message;
        std::optional<Feedback::Attachment> screenshot;
        bool sent;
    };
    const Case cases[] = {
        {"a screenshot at the limit", {}, attachmentOfLength(Feedback::maxScreenshotCharacters), true},
        {"a screenshot one character over",
         {},
         attachmentOfLength(Feedback::maxScreenshotCharacters + 1),
         false},
        {"a body at the limit", QString(Feedback::maxBodyBytes - bare, QLatin1Char('m')), std::nullopt, true},
        {"a body one byte over", QString(Feedback::maxBodyBytes - bare + 1, QLatin1Char('m')), std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        const auto failure = send(c.message, std::nullopt, c.screenshot);
        if (c.sent) {
            EXPECT_FALSE(failure.has_value());
            ASSERT_EQ(service().requests().size(), 1u);
            EXPECT_LE(service().requests()[0]["bodyBytes"].get<qsizetype>(), Feedback::maxBodyBytes);
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->kind, SendError::Kind::tooLarge);
            EXPECT_TRUE(service().requests().empty());
        }
    }
}

TEST_F(FeedbackTest, TheServicesAnswerBecomesSuccessOrTheRightSentence) {
    struct Case {
        const char* name;
        nlohmann::json route;
        std::optional<SendError> expected;
        const char* sentence;
    };
    const Case cases[] = {
        {"accepted", {{"json", {{"ok", true}}}}, std::nullopt, ""},
        {"2xx refusal with a code",
         {{"json", {{"ok", false}, {"error", "empty"}}}},
         SendError{SendError::Kind::server, QStringLiteral("empty")},
         "Add a message before sending."},
        {"2xx with an empty body",
         {{"body", ""}},
         SendError{SendError::Kind::server, {}},
         "The server couldn’t take that one."},
        {"413 over a body that says ok",
         {{"status", 413}, {"json", {{"ok", true}}}},
         SendError{SendError::Kind::tooLarge, {}},
         "That screenshot is too large to send. Try attaching a crop rather than the whole screen."},
        {"429 over a body that says ok",
         {{"status", 429}, {"json", {{"ok", true}}}},
         SendError{SendError::Kind::rateLimited, {}},
         "That's a few reports in quick succession. Give it a minute."},
        {"500 send_failed",
         {{"status", 500}, {"json", {{"error", "send_failed"}}}},
         SendError{SendError::Kind::server, QStringLiteral("send_failed")},
         "The server took the report but couldn't mail it. Try again, or send by email."},
        {"ok outside 2xx",
         {{"status", 500}, {"json", {{"ok", true}}}},
         SendError{SendError::Kind::server, {}},
         "The server couldn’t take that one."},
        {"bad_json",
         {{"status", 400}, {"json", {{"error", "bad_json"}}}},
         SendError{SendError::Kind::server, QStringLiteral("bad_json")},
         "Corvalen couldn't format that report. Please send it by email instead."},
        {"content_type",
         {{"status", 415}, {"json", {{"error", "content_type"}}}},
         SendError{SendError::Kind::server, QStringLiteral("content_type")},
         "Corvalen couldn't format that report. Please send it by email instead."},
        {"codes are exact",
         {{"status", 400}, {"json", {{"error", "BAD_JSON"}}}},
         SendError{SendError::Kind::server, QStringLiteral("BAD_JSON")},
         "The server couldn’t take that one."},
        {"an unknown code",
         {{"json", {{"ok", false}, {"error", "spam"}}}},
         SendError{SendError::Kind::server, QStringLiteral("spam")},
         "The server couldn’t take that one."},
        {"not JSON",
         {{"body", "hello"}},
         SendError{SendError::Kind::server, {}},
         "The server couldn’t take that one."},
        {"ok as a string",
         {{"json", {{"ok", "true"}}}},
         SendError{SendError::Kind::server, {}},
         "The server couldn’t take that one."},
        {"a JSON array",
         {{"json", {1, 2}}},
         SendError{SendError::Kind::server, {}},
         "The server couldn’t take that one."},
        {"an error that is no string",
         {{"status", 500}, {"json", {{"error", 7}}}},
         SendError{SendError::Kind::server, {}},
         "The server couldn’t take that one."},
        {"no answer",
         {{"stall", 5}},
         SendError{SendError::Kind::network, {}},
         "Couldn't reach 127.0.0.1 — check your connection and try again."},
        {"dropped answer",
         {{"body", std::string(2000, ' ')}, {"drop", 10}},
         SendError{SendError::Kind::network, {}},
         "Couldn't reach 127.0.0.1 — check your connection and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        service().setRoute("/api/feedback", c.route);
        const auto failure = send(QStringLiteral("It broke."));
        EXPECT_EQ(failure, c.expected);
        if (failure) {
            EXPECT_EQ(failure->errorDescription().toStdString(), c.sentence);
        }
    }
}

// What a mail program does with the link: split the query at "&", each item at its first "=",
// and percent-decode.
std::map<std::string, QByteArray> mailFields(const QUrl& url) {
    std::map<std::string, QByteArray> fields;
    for (const QByteArray& item : url.query(QUrl::FullyEncoded).toLatin1().split('&')) {
        const qsizetype equals = item.indexOf('=');
        fields[item.left(equals).toStdString()] = QByteArray::fromPercentEncoding(item.mid(equals + 1));
    }
    return fields;
}

TEST(FeedbackMail, TheMailLinkReadsBackByteForByte) {
    const QString message = QStringLiteral("a&b+c=d#e?f%20g\nline two\r\n🎙️ “quoted” café ~._-");
    const QString diagnostics = QStringLiteral("Corvalen 1.0 (?)\n  Hold Alt:  on\n100% & more");
    const QString subject = QStringLiteral("Corvalen Bug — ") + Feedback::appVersion();
    struct Case {
        const char* name;
        std::optional<QString> diagnostics;
        QString body;
    };
    const Case cases[] = {
        {"without diagnostics", std::nullopt, message},
        {"empty diagnostics", QString(), message},
        {"with diagnostics", diagnostics,
         message + QStringLiteral("\n\n--- diagnostics ---\n") + diagnostics},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QUrl> url = Feedback::mailtoFallback(Kind::bug, message, c.diagnostics);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme(), QStringLiteral("mailto"));
        EXPECT_EQ(url->path(), QStringLiteral("support@corvalen.app"));
        const QByteArray query = url->query(QUrl::FullyEncoded).toLatin1();
        // Only unreserved characters and escapes: nothing a mail program could read otherwise.
        for (char ch : query)
            EXPECT_TRUE(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%=&")
                            .contains(ch))
                << "raw '" << ch << "' in " << query.toStdString();
        EXPECT_TRUE(query.startsWith("subject="));
        const auto fields = mailFields(*url);
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields.at("subject"), subject.toUtf8());
        EXPECT_EQ(fields.at("body"), c.body.toUtf8());
        // And through the text form a desktop hands to the mail program.
        EXPECT_EQ(mailFields(QUrl(url->toString(QUrl::FullyEncoded), QUrl::StrictMode)).at("body"),
                  c.body.toUtf8());
    }
}

TEST(FeedbackVersion, TheVersionHasTheBuildInParentheses) {
    EXPECT_EQ(Feedback::appVersion().toStdString(), CORVALEN_VERSION " (" CORVALEN_BUILD ")");
    if (std::string(CORVALEN_BUILD) == "?") {
        EXPECT_TRUE(Feedback::appVersion().endsWith(QStringLiteral(" (?)")));
    }
}

TEST(FeedbackImages, ScreenshotsShrinkToFitAndAreNeverEnlarged) {
    struct Case {
        int width, height;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {1600, 900, 1600, 900},   {1601, 10, 1600, 9},  {10'000, 1, 1600, 1},
        {3024, 1964, 1600, 1039}, {200, 100, 200, 100}, {900, 1800, 800, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " × " + std::to_string(c.height));
        const auto png = Feedback::png(picture(c.width, c.height), 1600);
        ASSERT_TRUE(png.has_value());
        EXPECT_EQ(png->bitmap.size(), QSize(c.expectedWidth, c.expectedHeight));
        // The bytes are the PNG of that bitmap.
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(png->data, "PNG"));
        EXPECT_EQ(decoded.size(), QSize(c.expectedWidth, c.expectedHeight));
    }
    EXPECT_FALSE(Feedback::png(QImage(), 1600).has_value());
}

TEST(FeedbackImages, TheByteCountComesFromTheBase64Text) {
    struct Case {
        const char* base64;
        qint64 bytes;
    };
    const Case cases[] = {{"", 0}, {"QUJD", 3}, {"QUI=", 2}, {"QQ==", 1}, {"QUJDRA==", 4}};
    for (const Case& c : cases) {
        Feedback::Attachment attachment;
        attachment.base64 = QString::fromLatin1(c.base64);
        EXPECT_EQ(attachment.byteCount(), c.bytes) << c.base64;
    }
}

class FeedbackFiles : public TestEnvironment {};

TEST_F(FeedbackFiles, FilesBecomePNGAttachmentsNamedAfterThemAndOtherFilesNone) {
    writeText(home() / "shot.png", encoded(picture(40, 20), "PNG").toStdString());
    writeText(home() / "holiday.photo.jpeg", encoded(picture(3200, 1000), "JPEG").toStdString());
    writeText(home() / ".png", encoded(picture(4, 4), "PNG").toStdString());
    writeText(home() / "notes.txt", "not an image at all");
    writeText(home() / "scan.tiff", encoded(picture(30, 20), "TIFF").toStdString());
    struct Case {
        const char* file;
        std::optional<std::string> filename;
        QSize size;
    };
    const Case cases[] = {
        {"shot.png", "shot.png", {40, 20}},
        {"holiday.photo.jpeg", "holiday.photo.png", {1600, 500}},
        {".png", "screenshot.png", {4, 4}},
        {"scan.tiff", "scan.png", {30, 20}}, // with qt6-image-formats-plugins
        {"notes.txt", std::nullopt, {}},
        {"missing.png", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto attachment =
            runTask(Feedback::attachment(QString::fromStdString((home() / c.file).string())));
        ASSERT_EQ(attachment.has_value(), c.filename.has_value());
        if (!attachment)
            continue;
        EXPECT_EQ(attachment->filename.toStdString(), *c.filename);
        EXPECT_EQ(attachment->type, QStringLiteral("image/png"));
        EXPECT_EQ(attachment->preview.size(), c.size);
        const QByteArray png = QByteArray::fromBase64(attachment->base64.toLatin1());
        EXPECT_EQ(attachment->byteCount(), png.size());
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(png, "PNG"));
        EXPECT_EQ(decoded.size(), c.size);
    }
}

TEST_F(FeedbackFiles, TheClipboardGivesItsImageOrTheImageFileItNames) {
    writeText(home() / "copied.png", encoded(picture(30, 30), "PNG").toStdString());
    const QByteArray fileList =
        QUrl::fromLocalFile(QString::fromStdString((home() / "copied.png").string())).toEncoded();
    struct Case {
        const char* name;
        ClipboardSnapshot content;
        std::optional<std::string> filename;
    };
    const Case cases[] = {
        {"an image",
         {{QStringLiteral("text/plain"), "x"}, {QStringLiteral("image/png"), encoded(picture(8, 6), "PNG")}},
         "screenshot.png"},
        {"a file", {{QStringLiteral("text/uri-list"), fileList + "\r\n"}}, "copied.png"},
        {"text only", {{QStringLiteral("text/plain"), "hello"}}, std::nullopt},
        {"an image that does not decode", {{QStringLiteral("image/png"), "garbage"}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClipboard clipboard;
        clipboard.content = c.content;
        const auto attachment = runTask(Feedback::attachmentFromPasteboard(clipboard));
        ASSERT_EQ(attachment.has_value(), c.filename.has_value());
        if (attachment) {
            EXPECT_EQ(attachment->filename.toStdString(), *c.filename);
        }
    }
}

} // namespace
