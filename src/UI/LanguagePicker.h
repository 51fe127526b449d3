#pragma once

#include "UI/SpeechLanguages.h"

#include <QAbstractButton>
#include <QPointer>

class QLineEdit;
class QVBoxLayout;
class DSText;

// The compact language button of a mode: it shows the chosen language and opens a searchable
// list below itself. Picking a row is its only effect: it takes the row's code and emits
// codePicked; a search that finds nothing names the language the model cannot transcribe, when
// it is one. Main thread.
class LanguagePicker : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int buttonWidth = 170;
    static constexpr QSize popoverSize{260, 320};

    LanguagePicker(const QString& code, SpeechLanguages::CodeSet supported, std::optional<QString> modelName,
                   QWidget* parent = nullptr);

    QString code() const { return m_code; }
    // The owner's value, e.g. after it changed elsewhere; emits nothing.
    void setCode(const QString& code);
    void setSupported(SpeechLanguages::CodeSet supported, std::optional<QString> modelName);
    const SpeechLanguages::CodeSet& supported() const { return m_supported; }
    const std::optional<QString>& modelName() const { return m_modelName; }

    // The rows for a search, and the message shown instead of them when there are none.
    static QList<SpeechLanguages::Entry> matches(const QString& query,
                                                 const SpeechLanguages::CodeSet& supported);
    static QString emptyMessage(const QString& query, const SpeechLanguages::CodeSet& supported,
                                const std::optional<QString>& modelName);

    // The open list, for tests and screenshots: nothing while it is closed.
    bool isShowing() const;
    QWidget* popover() const;
    QLineEdit* searchField() const { return m_search; }
    QStringList shownCodes() const;
    QAbstractButton* row(const QString& code) const;
    // The empty message as shown, or nothing while rows are shown.
    std::optional<QString> shownMessage() const;
    void closePopover();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void codePicked(const QString& code);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void openPopover();
    void buildPopover();
    void rebuildRows();
    void pick(const QString& code);

    QString m_code;
    SpeechLanguages::CodeSet m_supported;
    std::optional<QString> m_modelName;
    QPointer<QWidget> m_popover;
    QLineEdit* m_search = nullptr;
    QVBoxLayout* m_column = nullptr;
    QList<QAbstractButton*> m_rows;
    DSText* m_message = nullptr;
};
