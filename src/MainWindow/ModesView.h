#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

class EmptyStateView;
class IconButton;
class ModeEditorView;
class ModesListModel;
class QListView;
class QMenu;
class QMessageBox;
class QVBoxLayout;
class Store;
struct Mode;

// The Modes page: the user's modes in a narrow list (resizable by a drag on its divider, the width
// kept in "modesListWidth") beside the selected mode's editor. Adds a mode, deletes one after a
// confirmation, and marks and sets the active mode. Store is not observable, so the list is read
// again after every change this page or its editor makes. Main thread.
class ModesView : public QWidget {
    Q_OBJECT

public:
    static constexpr double defaultListWidth = 190;
    static constexpr double minimumListWidth = 150;
    static constexpr double maximumListWidth = 320;

    explicit ModesView(QWidget* parent = nullptr);
    ~ModesView() override;

    // The widest the list may be on a page `pageWidth` wide: that less 360, kept within 150...320.
    static double listWidthCap(double pageWidth);
    // The list's width for a stored preference: at least 150 and at most the cap.
    static double listWidthFor(double pageWidth, double storedWidth);
    // "mode-<seconds>", or with "-2", "-3"… the first such key no stored mode, listed key or file
    // in the modes folder has: two adds within a second must not share a key, or the second
    // would replace the first.
    static QString freeModeKey(qint64 secondsSince1970, const Store& store);
    // The record a new mode starts from.
    static Mode newMode(const QString& key, const QString& iconName);

    std::optional<QString> selectedKey() const { return m_selectedKey; }
    QListView* list() const { return m_list; }
    QStringList listedKeys() const;
    // The second line of a listed mode's row, as drawn.
    std::optional<QString> sublineOf(const QString& key) const;
    ModeEditorView* editor() const;
    EmptyStateView* emptyState() const;
    IconButton* addButton() const { return m_add; }
    IconButton* deleteButton() const { return m_remove; }
    QWidget* dragHandle() const { return m_handle; }
    QWidget* listColumn() const { return m_column; }
    // The delete confirmation while it is open.
    QMessageBox* deleteConfirmation() const;
    // A row's context menu, built as a right click builds it (owned by the caller).
    QMenu* contextMenu(const QString& key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* sidebar();
    void select(const std::optional<QString>& key);
    void addMode();
    void confirmDelete();
    void deleteSelected();
    void refresh();
    void showPane();
    void updateButtons();
    void applyListWidth();
    void dragTo(double translation);
    void endDrag();

    ModesListModel* m_model;
    std::optional<QString> m_selectedKey;
    double m_listWidth;
    std::optional<double> m_dragStartWidth;
    double m_laidOutWidth = defaultListWidth;

    QWidget* m_body = nullptr;
    QWidget* m_column = nullptr;
    QWidget* m_divider = nullptr;
    QWidget* m_handle = nullptr;
    QListView* m_list = nullptr;
    IconButton* m_add = nullptr;
    IconButton* m_remove = nullptr;
    QWidget* m_pane = nullptr;
    QVBoxLayout* m_paneLayout = nullptr;
    QPointer<ModeEditorView> m_editor;
    QPointer<EmptyStateView> m_empty;
    QPointer<QMessageBox> m_confirmation;
};
