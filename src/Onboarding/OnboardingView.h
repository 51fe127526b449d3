#pragma once

#include "State/CatalogModel.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class DSButton;
class DSText;
class InputTrust;
class MicrophoneAccess;
class QVBoxLayout;
class QTimer;

// The first-run flow, shown in the main window in place of the sidebar until the user finishes it
// once: welcome, the two grants with their live state, the starter speech model with its
// download, and a first take. Only the model page holds the user back, while its download is
// neither done nor failed. Finishing puts the installed starter model into the active mode when
// that mode's own model is missing, then sets "hasCompletedOnboarding". Main thread.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    // What the flow asks about the session. Tests put doubles in place; an unset field means the
    // running application's own.
    struct Facilities {
        InputTrust* trust = nullptr;
        MicrophoneAccess* microphone = nullptr;
        std::optional<bool> x11Session;
    };
    static void setFacilities(Facilities facilities);

    explicit OnboardingView(int steps = 4, QWidget* parent = nullptr);

    int steps() const { return m_steps; }
    int step() const { return m_step; }
    bool micGranted() const { return m_micGranted; }
    bool axTrusted() const { return m_axTrusted; }

    // The first voice model of the Parakeet V3 engine, else the first voice model, else none.
    static std::optional<CatalogModel> starterModel();
    // True without a starter model, or when its download is done or failed.
    static bool starterReady();
    // Puts the installed starter model into the active mode unless that mode's own model is
    // installed; a failed save is dropped.
    static void adoptStarterModel();
    void finish();

    // The footer's buttons and the page shown, for tests and screenshots.
    DSButton* backButton() const { return m_back; }
    DSButton* continueButton() const { return m_continue; }
    DSButton* finishButton() const { return m_finish; }
    QWidget* page() const { return m_page; }
    // The colour of each page dot, in order.
    QList<QColor> dotColors() const;

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showStep(int step);
    QWidget* makeWelcome();
    QWidget* makePermissions();
    QWidget* makeModel();
    QWidget* makeTryIt();
    QWidget* permissionRow(const QString& icon, const QString& title, const QString& caption, bool granted,
                           std::function<void()> grant, QWidget* parent);
    void rebuildPermissionRows();
    void rebuildModelRow();
    void refreshFooter();
    void refreshResult();
    // One round of the grants poll; true when something changed.
    bool pollOnce();

    int m_steps;
    int m_step = 1;
    bool m_micGranted = false;
    bool m_axTrusted = false;
    QVBoxLayout* m_pageArea = nullptr;
    QPointer<QWidget> m_page;
    QWidget* m_dots = nullptr;
    DSButton* m_back = nullptr;
    DSButton* m_continue = nullptr;
    DSButton* m_finish = nullptr;
    // Parts of the page shown, rebuilt when their state changes.
    QPointer<QVBoxLayout> m_permissionRows;
    QPointer<QVBoxLayout> m_modelRow;
    QPointer<DSText> m_result;
    QTimer* m_poll = nullptr;
};
