#pragma once

#include "Support/Feedback.h"
#include "Support/SharedCompletion.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class ConfettiBurst;
class DSButton;
class DSField;
class DSText;
class IconButton;
class QAbstractButton;
class QMimeData;
class QPlainTextEdit;
class QStackedLayout;
class TechToggle;

// The feedback window's content: the kind of report, the message, one screenshot, an optional
// reply address and the diagnostics switch, sent to the web service. A failed send keeps
// everything and offers the same report by mail; a sent one shows the thanks. Every opening
// builds a fresh form. Main thread.
class FeedbackView : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 460;
    static constexpr int contentHeight = 600;

    explicit FeedbackView(QWidget* parent = nullptr);

    // "%.0f KB" below 1,000,000 bytes, "%.1f MB" from there (decimal units).
    static QString byteLabel(qint64 bytes);

    // The screenshot chooser asks here instead of showing the open dialog, when set (tests).
    using FileChooser = std::function<std::optional<QString>()>;
    static void setFileChooserForTesting(FileChooser chooser);

    Feedback::Kind kind() const { return m_kind; }
    bool includeDiagnostics() const { return m_includeDiagnostics; }
    bool isSending() const { return m_sending; }
    bool isSent() const { return m_sent; }
    bool canSend() const;
    std::optional<QString> error() const { return m_error; }
    const std::optional<Feedback::Attachment>& screenshot() const { return m_screenshot; }
    QString diagnosticsText() const { return m_diagnosticsText; }
    bool showsDiagnostics() const { return m_showDiagnostics; }

    QAbstractButton* kindButton(Feedback::Kind kind) const;
    QPlainTextEdit* messageEditor() const { return m_message; }
    DSField* emailField() const { return m_email; }
    TechToggle* diagnosticsSwitch() const { return m_diagnosticsSwitch; }
    QAbstractButton* previewLink() const { return m_previewLink; }
    QPlainTextEdit* preview() const { return m_preview; }
    QAbstractButton* wellButton() const { return m_wellButton; }
    IconButton* removeButton() const { return m_remove; }
    DSButton* mailButton() const { return m_mailButton; }
    DSButton* sendButton() const { return m_send; }
    DSButton* closeButton() const { return m_close; }
    DSButton* doneButton() const { return m_done; }
    ConfettiBurst* confetti() const { return m_confetti; }
    QString footerCaption() const;
    QString thanksText() const;

    // What the well does with a click, a paste and a drop.
    void chooseScreenshot();
    void pasteScreenshot();
    bool loadDrop(const QMimeData& data);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildForm();
    QWidget* buildSuccess();
    QWidget* buildKindPicker();
    QWidget* buildMessageField();
    QWidget* buildScreenshotWell();
    QWidget* buildEmailBlock();
    QWidget* buildDiagnosticsBlock();
    QWidget* buildErrorBanner();
    QWidget* buildFooter();

    void setKind(Feedback::Kind kind);
    void setError(std::optional<QString> error);
    void refresh();
    void submit();
    void sendByMail();
    void toggleDiagnosticsPreview();
    void adopt(std::optional<Feedback::Attachment> attachment);

    // Coroutines hold the view through a guarded pointer: the window may close while they wait.
    static QCoro::Task<QString> fetchDiagnostics(QPointer<FeedbackView> view);
    static QCoro::Task<void> submitting(QPointer<FeedbackView> view);
    static QCoro::Task<void> adopting(QPointer<FeedbackView> view,
                                      QCoro::Task<std::optional<Feedback::Attachment>> task);

    Feedback::Kind m_kind = Feedback::Kind::bug;
    bool m_includeDiagnostics = true;
    bool m_diagnosticsTouched = false;
    bool m_showDiagnostics = false;
    std::optional<Feedback::Attachment> m_screenshot;
    bool m_sending = false;
    bool m_sent = false;
    std::optional<QString> m_error;
    bool m_dropTargeted = false;
    QString m_diagnosticsText;
    std::optional<SharedCompletion<QString>> m_diagnosticsFetch;

    QStackedLayout* m_pages = nullptr;
    QPlainTextEdit* m_message = nullptr;
    DSField* m_email = nullptr;
    TechToggle* m_diagnosticsSwitch = nullptr;
    QAbstractButton* m_previewLink = nullptr;
    QWidget* m_previewBox = nullptr;
    QPlainTextEdit* m_preview = nullptr;
    QWidget* m_well = nullptr;
    QAbstractButton* m_wellButton = nullptr;
    QWidget* m_attached = nullptr;
    QWidget* m_thumbnail = nullptr;
    DSText* m_filename = nullptr;
    DSText* m_size = nullptr;
    IconButton* m_remove = nullptr;
    QWidget* m_banner = nullptr;
    DSText* m_bannerText = nullptr;
    DSButton* m_mailButton = nullptr;
    DSText* m_caption = nullptr;
    DSButton* m_close = nullptr;
    DSButton* m_send = nullptr;
    QWidget* m_success = nullptr;
    DSText* m_thanks = nullptr;
    DSButton* m_done = nullptr;
    ConfettiBurst* m_confetti = nullptr;
    QList<QAbstractButton*> m_kindButtons;
};
