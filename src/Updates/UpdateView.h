#pragma once

#include "Updates/UpdateInstaller.h"

#include <QWidget>

class CardWindowHeader;
class DSButton;
class InfoCard;
class QCheckBox;
class QHBoxLayout;
class QVBoxLayout;

// The update window's content: the offered version and the running one, three step cards
// (download, verify, install and relaunch) that follow the installer's phase and show a failure
// on the step that failed, and the footer of the phase: "Later" (which also keeps the automatic
// checks from offering this version again) and "Install and Relaunch"; "Hide" while it runs;
// "Try Again", "Close" and the download page after a failure. Main thread.
class UpdateView : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 520;

    enum class StepState { pending, active, done, failed };

    struct Step {
        QString symbol;
        QString title;
        QString text;
    };
    static QList<Step> steps();

    // The state of card `index` in the phase, with `failedStep` the card a failure marks.
    static StepState state(int index, const UpdateInstaller::Phase& phase, int failedStep);

    explicit UpdateView(const QString& offered, UpdateInstaller* installer = nullptr,
                        QWidget* parent = nullptr);

    QString offered() const { return m_offered; }
    int failedStep() const { return m_failedStep; }
    CardWindowHeader* header() const { return m_header; }
    QList<InfoCard*> cards() const { return m_cards; }
    // The footer's buttons from leading to trailing, by their titles.
    QStringList footerButtons() const;
    DSButton* footerButton(const QString& title) const;
    QCheckBox* autoCheck() const { return m_autoCheck; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void phaseChanged();
    void rebuild();
    QWidget* card(int index);
    void buildFooter();
    void later();
    void closeWindow();

    QString m_offered;
    UpdateInstaller* m_installer;
    UpdateInstaller::Phase m_shownPhase;
    int m_failedStep = 0;
    QVBoxLayout* m_column;
    CardWindowHeader* m_header = nullptr;
    QWidget* m_tray = nullptr;
    QList<InfoCard*> m_cards;
    QWidget* m_footer = nullptr;
    QHBoxLayout* m_footerRow = nullptr;
    QCheckBox* m_autoCheck = nullptr;
    QWidget* m_autoCheckLabel = nullptr;
    DSButton* m_return = nullptr;
    DSButton* m_escape = nullptr;
};
