#include "Support/Feedback.h"

#include "BuildInfo.h"
#include "Platform/Clipboard.h"
#include "Support/AppLinks.h"
#include "Support/Async.h"
#include "Support/WebService.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QUrl>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace Feedback {

namespace {

constexpr int maxDimension = 1600;
// A full-screen capture of a large display decodes to far more than Qt's default limit allows.
constexpr int decoderLimitMegabytes = 512;

std::string utf8(const QString& text) {
    return text.toStdString();
}

void raiseDecoderLimit() {
    static const bool raised = [] {
        QImageReader::setAllocationLimit(decoderLimitMegabytes);
        return true;
    }();
    (void)raised;
}

QImage read(QImageReader& reader) {
    raiseDecoderLimit();
    // Photos carry their orientation apart from their pixels.
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

std::optional<Attachment> attach(const QImage& image, const QString& filename) {
    const std::optional<Encoded> encoded = png(image, maxDimension);
    if (!encoded)
        return std::nullopt;
    // The name without its extension (the last "." and what follows), then ".png".
    QString base = filename;
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        base.truncate(dot);
    if (base.isEmpty())
        base = QStringLiteral("screenshot");
    Attachment attachment;
    attachment.filename = base + QStringLiteral(".png");
    attachment.base64 = QString::fromLatin1(encoded->data.toBase64());
    attachment.preview = encoded->bitmap;
    return attachment;
}

// The image formats of a clipboard, the first one offered; a file list second.
std::optional<std::pair<QString, QByteArray>> clipboardImage(const ClipboardSnapshot& formats) {
    for (const auto& [type, data] : formats)
        if (type.startsWith(QLatin1String("image/")) && !data.isEmpty())
            return std::make_pair(type, data);
    return std::nullopt;
}

std::optional<QString> clipboardFile(const ClipboardSnapshot& formats) {
    for (const auto& [type, data] : formats) {
        if (type != QLatin1String("text/uri-list"))
            continue;
        for (const QByteArray& line : data.split('\n')) {
            const QUrl url(QString::fromUtf8(line.trimmed()));
            if (url.isLocalFile())
                return url.toLocalFile();
        }
    }
    return std::nullopt;
}

} // namespace

QString rawValue(Kind kind) {
    switch (kind) {
    case Kind::bug:
        return QStringLiteral("bug");
    case Kind::idea:
        return QStringLiteral("idea");
    case Kind::other:
        return QStringLiteral("other");
    }
    return {};
}

QString title(Kind kind) {
    switch (kind) {
    case Kind::bug:
        return QStringLiteral("Bug");
    case Kind::idea:
        return QStringLiteral("Idea");
    case Kind::other:
        return QStringLiteral("Other");
    }
    return {};
}

std::optional<Kind> kindFromRaw(const QString& raw) {
    for (Kind kind : allKinds)
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

qint64 Attachment::byteCount() const {
    const qint64 characters = base64.size();
    qint64 padding = 0;
    for (qsizetype i = std::max<qsizetype>(base64.size() - 2, 0); i < base64.size(); ++i)
        if (base64[i] == QLatin1Char('='))
            ++padding;
    return characters / 4 * 3 - padding;
}

QString SendError::errorDescription() const {
    switch (kind) {
    case Kind::network:
        return QStringLiteral("Couldn't reach %1 — check your connection and try again.")
            .arg(AppLinks::site().host());
    case Kind::rateLimited:
        return QStringLiteral("That's a few reports in quick succession. Give it a minute.");
    case Kind::tooLarge:
        return QStringLiteral(
            "That screenshot is too large to send. Try attaching a crop rather than the whole screen.");
    case Kind::server:
        break;
    }
    if (code == QLatin1String("content_type") || code == QLatin1String("bad_json"))
        return QStringLiteral("Corvalen couldn't format that report. Please send it by email instead.");
    if (code == QLatin1String("empty"))
        return QStringLiteral("Add a message before sending.");
    if (code == QLatin1String("send_failed"))
        return QStringLiteral(
            "The server took the report but couldn't mail it. Try again, or send by email.");
    return QStringLiteral("The server couldn’t take that one.");
}

QByteArray reportBody(Kind kind, const QString& message, const QString& email,
                      const std::optional<QString>& diagnostics,
                      const std::optional<Attachment>& screenshot) {
    nlohmann::json report = {
        {"kind", utf8(rawValue(kind))},
        {"message", utf8(message)},
        {"email", utf8(email)},
        {"version", utf8(appVersion())},
    };
    if (diagnostics && !diagnostics->isEmpty())
        report["diagnostics"] = utf8(*diagnostics);
    if (screenshot)
        report["screenshot"] = {{"content", utf8(screenshot->base64)},
                                {"filename", utf8(screenshot->filename)},
                                {"type", utf8(screenshot->type)}};
    // QString gives valid UTF-8 only, so this dump cannot meet text it has to refuse.
    return QByteArray::fromStdString(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QCoro::Task<std::optional<SendError>> send(Kind kind, QString message, QString email,
                                           std::optional<QString> diagnostics,
                                           std::optional<Attachment> screenshot) {
    if (screenshot && screenshot->base64.size() > maxScreenshotCharacters)
        co_return SendError{SendError::Kind::tooLarge, {}};
    const QByteArray body = reportBody(kind, message, email, diagnostics, screenshot);
    if (body.size() > maxBodyBytes)
        co_return SendError{SendError::Kind::tooLarge, {}};

    auto posting = WebService::postFeedback(body);
    const Result<WebService::Reply> reply = co_await std::move(posting);
    if (!reply)
        co_return SendError{SendError::Kind::network, {}};
    const int status = reply.value().status;
    if (status == 413)
        co_return SendError{SendError::Kind::tooLarge, {}};
    if (status == 429)
        co_return SendError{SendError::Kind::rateLimited, {}};
    const nlohmann::json parsed =
        nlohmann::json::parse(reply.value().body.constData(),
                              reply.value().body.constData() + reply.value().body.size(), nullptr, false);
    const nlohmann::json object = parsed.is_object() ? parsed : nlohmann::json::object();
    const auto ok = object.find("ok");
    if (status >= 200 && status <= 299 && ok != object.end() && ok->is_boolean() && ok->get<bool>())
        co_return std::nullopt;
    const auto error = object.find("error");
    if (error != object.end() && error->is_string())
        co_return SendError{SendError::Kind::server, QString::fromStdString(error->get<std::string>())};
    co_return SendError{SendError::Kind::server, {}};
}

std::optional<QUrl> mailtoFallback(Kind kind, const QString& message,
                                   const std::optional<QString>& diagnostics) {
    QString body = message;
    if (diagnostics && !diagnostics->isEmpty())
        body += QStringLiteral("\n\n--- diagnostics ---\n") + *diagnostics;
    QUrl url = AppLinks::support();
    if (!url.isValid() || url.scheme() != QLatin1String("mailto"))
        return std::nullopt;
    const QString subject = QStringLiteral("Corvalen ") + title(kind) + QStringLiteral(" — ") + appVersion();
    // Everything but the unreserved characters is encoded: a "+" read as a blank, or an "&" or
    // "=" read as a separator, would change the report.
    const QByteArray query =
        "subject=" + QUrl::toPercentEncoding(subject) + "&body=" + QUrl::toPercentEncoding(body);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QString appVersion() {
    return QStringLiteral("%1 (%2)").arg(QStringLiteral(CORVALEN_VERSION), QStringLiteral(CORVALEN_BUILD));
}

bool clipboardHasImage(const Clipboard& clipboard) {
    for (const QString& type : clipboard.types())
        if (type.startsWith(QLatin1String("image/")) || type == QLatin1String("text/uri-list"))
            return true;
    return false;
}

QCoro::Task<std::optional<Attachment>> attachmentFromPasteboard(const Clipboard& clipboard) {
    const ClipboardSnapshot formats = clipboard.snapshot();
    if (const auto image = clipboardImage(formats)) {
        const QByteArray bytes = image->second;
        // Named tasks, never temporaries inside a co_await: g++ 12 destroys those twice.
        auto converting = Async::runOffMain(
            [bytes] { return attach(decodeImage(bytes), QStringLiteral("screenshot.png")); });
        co_return co_await std::move(converting);
    }
    if (const auto file = clipboardFile(formats)) {
        auto converting = attachment(*file);
        co_return co_await std::move(converting);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Attachment>> attachment(QString file) {
    auto converting =
        Async::runOffMain([file] { return attach(decodeImageFile(file), QFileInfo(file).fileName()); });
    co_return co_await std::move(converting);
}

QCoro::Task<std::optional<Attachment>> attachment(QImage image, QString filename) {
    auto converting = Async::runOffMain([image, filename] { return attach(image, filename); });
    co_return co_await std::move(converting);
}

std::optional<Encoded> png(const QImage& image, int maxDimension) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    const double scale = double(maxDimension) / std::max(image.width(), image.height());
    QImage bitmap;
    if (scale >= 1) {
        bitmap = image; // never enlarged
    } else {
        const int width = std::max(1, static_cast<int>(image.width() * scale));
        const int height = std::max(1, static_cast<int>(image.height() * scale));
        bitmap = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied)
                     .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (bitmap.isNull())
            return std::nullopt;
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(bitmap))
        return std::nullopt;
    return Encoded{data, bitmap};
}

QImage decodeImage(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return read(reader);
}

QImage decodeImageFile(const QString& file) {
    QImageReader reader(file);
    return read(reader);
}

} // namespace Feedback
