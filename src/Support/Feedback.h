#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>

class Clipboard;

// The feedback report: what the user wrote, as one JSON object posted to the web service's
// "/api/feedback", the service's answer read into success or one of four errors, the e-mail
// fallback, and the screenshot a report may carry (a PNG of at most 1600 pixels on its longer
// side, as Base64). Keeps nothing: a report that fails stays in the window.
namespace Feedback {

enum class Kind { bug, idea, other };
inline constexpr Kind allKinds[] = {Kind::bug, Kind::idea, Kind::other};
QString rawValue(Kind kind); // the report's "kind"
QString title(Kind kind);    // the mail subject's and the picker's
std::optional<Kind> kindFromRaw(const QString& raw);

struct Attachment {
    QString filename; // always ends in ".png"
    QString type = QStringLiteral("image/png");
    QString base64; // standard alphabet, "=" padding, no line breaks
    QImage preview; // the bitmap that was encoded
    // The PNG's size, from the Base64 text without decoding it.
    qint64 byteCount() const;
};

struct SendError {
    enum class Kind { server, network, rateLimited, tooLarge };
    Kind kind = Kind::server;
    QString code; // the service's error code, for `server`; may be empty

    // The sentence the window shows.
    QString errorDescription() const;
    bool operator==(const SendError&) const = default;
};

// The longest Base64 text a screenshot may have, and the largest body; beyond either nothing is sent.
inline constexpr qsizetype maxScreenshotCharacters = 5'400'000;
inline constexpr qsizetype maxBodyBytes = 6 * 1'048'576;

// Posts the report; none when the service accepted it. The e-mail is sent as given (the window
// trims it); an empty diagnostics text is left out. Main thread.
QCoro::Task<std::optional<SendError>> send(Kind kind, QString message, QString email,
                                           std::optional<QString> diagnostics,
                                           std::optional<Attachment> screenshot);
// The report as the body `send` posts, compact JSON. For send and its tests.
QByteArray reportBody(Kind kind, const QString& message, const QString& email,
                      const std::optional<QString>& diagnostics, const std::optional<Attachment>& screenshot);

// A mailto URL to the support address carrying the same report: subject "Corvalen <title> —
// <version>", body the message (and the diagnostics below a marker). Every character but the
// unreserved ones is percent-encoded, so mail programs read it back unchanged. None when the
// support address cannot be parsed.
std::optional<QUrl> mailtoFallback(Kind kind, const QString& message,
                                   const std::optional<QString>& diagnostics);

// "2.3 (41)": this build's version and build number.
QString appVersion();

// Whether the clipboard holds something attachment(fromClipboard) can try: an image or a file.
bool clipboardHasImage(const Clipboard& clipboard);
// The clipboard's image (or the image file it names), converted off the main thread. Reads the
// clipboard on the main thread, at the call.
QCoro::Task<std::optional<Attachment>> attachmentFromPasteboard(const Clipboard& clipboard);
// The image in the file, named after it with ".png"; none when it is not a readable image.
QCoro::Task<std::optional<Attachment>> attachment(QString file);
// The image as a PNG of at most 1600 pixels on its longer side; none when it cannot be encoded.
QCoro::Task<std::optional<Attachment>> attachment(QImage image, QString filename);

// The conversion itself, on the calling thread: the image scaled down (never up) to fit
// `maxDimension`, smoothly, and its PNG bytes. For the attachments, their tests and benchmark.
struct Encoded {
    QByteArray data;
    QImage bitmap;
};
std::optional<Encoded> png(const QImage& image, int maxDimension);
// Decodes image bytes or a file on the calling thread, within the decoder's allocation limit.
QImage decodeImage(const QByteArray& bytes);
QImage decodeImageFile(const QString& file);

} // namespace Feedback
