/*
 * Builds the Modes page: a header, then a list column of the store's modes drawn by a custom
 * delegate, a divider with a drag strip laid over it, and a pane that holds either the selected
 * mode's editor or an empty state. The page keeps the selection in m_selectedKey and passes it to
 * the list model, and select() rebuilds the pane whenever it changes. refresh() reloads the model
 * from the store after an add, a delete or an edit. The list's width comes from a preference and
 * is clamped against the page width by listWidthFor(); a drag moves it live and writes the
 * preference only when it ends. The active mode follows AppState's signal without a reload.
 */
#include "MainWindow/ModesView.h"

#include "MainWindow/ModeEditorView.h"
#include "MainWindow/ModesListModel.h"
#include "Persistence/Paths.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/ButtonStyles.h"
#include "UI/DS.h"
#include "UI/EmptyStateView.h"
#include "UI/IconButton.h"
#include "UI/PageHeader.h"
#include "UI/Symbols.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>

namespace {

constexpr int rowHeight = 40; // the 28-point tile and 6 above and below
// Split in half by ModeList: each row gets half of it as item spacing on every side.
constexpr int rowSpacing = 2;
// Width of the drag strip; applyListWidth() centres it on the divider.
constexpr int handleWidth = 9;

// A one-point rule in the design's line colour; only the cross dimension is fixed, so the layout
// stretches it along the other.
class Hairline : public QWidget {
public:
    explicit Hairline(Qt::Orientation orientation, QWidget* parent = nullptr) : QWidget(parent) {
        if (orientation == Qt::Horizontal)
            setFixedHeight(1);
        else
            setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// Paints one mode: its symbol tile, name and second line, the active check mark, the selected
// background and the accent bar on the selected row's leading edge.
class ModeRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every row has the same height, and setUniformItemSizes in ModeList lets the view rely on
    // that.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {100, rowHeight};
    }

    // Draws back to front: selected background and bar, tile, symbol, optional check mark, then
    // the name and the second line as one block centred on the row.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const bool active = index.data(ModesListModel::activeRole).toBool();
        const bool selected = index.data(ModesListModel::selectedRole).toBool();
        const QRectF bounds(option.rect);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (selected) {
            QPainterPath shape;
            shape.addRoundedRect(bounds, 10, 10);
            painter->fillPath(shape, DS::bgSunken.resolve());
            // The accent bar is 2 wide, 2 in from the leading edge and 7 short of the top and
            // bottom, shaded across its width from signalA to signalB.
            const QRectF bar(bounds.left() + 2, bounds.top() + 7, 2, bounds.height() - 14);
            QLinearGradient gradient(bar.topLeft(), bar.topRight());
            gradient.setColorAt(0, DS::signalA.resolve());
            gradient.setColorAt(1, DS::signalB.resolve());
            QPainterPath barShape;
            barShape.addRoundedRect(bar, 1, 1);
            painter->fillPath(barShape, gradient);
        }

        // Insets of 8 and 6 leave 28 points of height in a 40-point row, exactly the tile's size.
        const QRectF content = bounds.adjusted(8, 6, -8, -6);
        const QRectF tile(content.left(), content.center().y() - 14, 28, 28);
        QPainterPath tileShape;
        tileShape.addRoundedRect(tile, 7, 7);
        painter->fillPath(tileShape, active ? DS::signalDim.resolve() : DS::bgRaised.resolve());
        // The outline is stroked half a point inside the tile, so its one-point line lands on
        // whole pixels and stays within the fill.
        if (!active) {
            painter->setPen(QPen(DS::line.resolve(), 1));
            painter->drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), 6.5, 6.5);
        }
        // An inset of 7.5 on each side leaves a 13-point symbol in the 28-point tile.
        Symbols::paint(*painter, tile.adjusted(7.5, 7.5, -7.5, -7.5),
                       index.data(ModesListModel::iconRole).toString(),
                       active ? DS::signalInk.resolve() : DS::ink2.resolve());

        // The text runs up to the content's right edge, or to 10 points short of the check mark
        // when the mode is active.
        double right = content.right();
        if (active) {
            const QRectF mark(right - 13, content.center().y() - 6.5, 13, 13);
            Symbols::paint(*painter, mark, QStringLiteral("checkmark.circle.fill"), DS::signalInk.resolve());
            right = mark.left() - 10;
        }
        const double textLeft = tile.right() + 10;
        // Clamped at zero, so a row narrower than the tile and mark gives elidedText no negative
        // width.
        const int textWidth = std::max(0, int(right - textLeft));
        QFont nameFont = DS::Text::bodyS.font();
        nameFont.setWeight(QFont::DemiBold);
        const QFontMetrics nameMetrics(nameFont);
        const QVariant subline = index.data(ModesListModel::sublineRole);
        const QFont subFont = DS::TextStyle{10, QFont::Normal, DS::FontDesign::standard}.font();
        const QFontMetrics subMetrics(subFont);
        // The block is the name line plus, only when there is a second line, a 1-point gap and
        // that line; a one-line row therefore centres the name alone.
        const int textHeight = nameMetrics.height() + (subline.isValid() ? 1 + subMetrics.height() : 0);
        double y = content.center().y() - textHeight / 2.0;
        painter->setFont(nameFont);
        painter->setPen(DS::ink.resolve());
        painter->drawText(
            QRectF(textLeft, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
            nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
        if (subline.isValid()) {
            y += nameMetrics.height() + 1;
            painter->setFont(subFont);
            painter->setPen(DS::ink3.resolve());
            painter->drawText(QRectF(textLeft, y, textWidth, subMetrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              subMetrics.elidedText(subline.toString(), Qt::ElideRight, textWidth));
        }
        painter->restore();
    }
};

class ModeList : public QListView {
public:
    // The view shows no selection or focus of its own: the delegate draws the selection from
    // selectedRole, and clicks still emit clicked for sidebar() to handle.
    explicit ModeList(QWidget* parent) : QListView(parent) {
        // The rows stand 2 apart and 8 from the edges: 1 of spacing around each row, 7 of margin.
        setSpacing(rowSpacing / 2);
        setViewportMargins(8 - rowSpacing / 2, 8 - rowSpacing / 2, 8 - rowSpacing / 2, 8 - rowSpacing / 2);
        setFrameShape(QFrame::NoFrame);
        setSelectionMode(QAbstractItemView::NoSelection);
        setFocusPolicy(Qt::NoFocus);
        setUniformItemSizes(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        // With a custom policy the view emits customContextMenuRequested, which sidebar() turns
        // into contextMenu().
        setContextMenuPolicy(Qt::CustomContextMenu);
        setMouseTracking(false);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
    }
};

// The clear strip over the list's divider that resizes the list: the resize cursor while the
// pointer is over it, the drag's horizontal travel reported as it goes and its end once.
class DragHandle : public QWidget {
public:
    DragHandle(std::function<void(double)> moved, std::function<void()> ended, QWidget* parent)
        : QWidget(parent), m_moved(std::move(moved)), m_ended(std::move(ended)) {
        setCursor(Qt::SplitHCursor);
        setFixedWidth(handleWidth);
    }

protected:
    // The press position is kept in global coordinates, because the strip itself moves under the
    // pointer as the list resizes and local positions would shift with it.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return;
        m_pressX = event->globalPosition().x();
        m_dragging = false;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // A move with no recorded left press, such as a drag with another button, does nothing.
        if (!m_pressX)
            return;
        // Travel is measured from the press, not from the last move, so dragTo() adds it to the
        // width the drag started from.
        const double translation = event->globalPosition().x() - *m_pressX;
        // A drag starts once it has travelled 1 point.
        if (!m_dragging && std::abs(translation) < 1)
            return;
        m_dragging = true;
        m_moved(translation);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A plain click that never moved a point reports no end, so no preference is written.
        if (event->button() != Qt::LeftButton || !m_pressX)
            return;
        m_pressX.reset();
        if (m_dragging)
            m_ended();
        m_dragging = false;
    }

private:
    std::function<void(double)> m_moved;
    std::function<void()> m_ended;
    std::optional<double> m_pressX;
    bool m_dragging = false;
};

// Supplies the current time to freeModeKey(), which itself takes the seconds as an argument.
qint64 secondsSince1970() {
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

ModesView::ModesView(QWidget* parent)
    : QWidget(parent), m_model(new ModesListModel(this)), m_listWidth(PreferenceKeys::modesListWidth()) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, DS::bg.resolve());
    setPalette(palette);
    setAutoFillBackground(true);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(36, 32, 36, 0);
    headerLayout->addWidget(new PageHeader(
        QStringLiteral("Modes"), QStringLiteral("Each mode is a different way Corvalen types for you.")));
    page->addWidget(header);

    m_body = new QWidget(this);
    // The filter reapplies the list width each time the body is shown or resized, because the cap
    // depends on the body's width.
    m_body->installEventFilter(this);
    auto* columns = new QHBoxLayout(m_body);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    // sidebar() parents its widgets to m_body, so m_body has to exist by this point.
    m_column = sidebar();
    columns->addWidget(m_column);
    m_divider = new Hairline(Qt::Vertical, m_body);
    columns->addWidget(m_divider);
    m_pane = new QWidget(m_body);
    // The page's width decides the list's cap, never the editor's wish: on a narrow page the
    // pane gives way instead of widening the window.
    m_pane->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_paneLayout = new QVBoxLayout(m_pane);
    m_paneLayout->setContentsMargins(0, 0, 0, 0);
    columns->addWidget(m_pane, 1);
    // The strip is a child of the body but not part of its layout; applyListWidth() places it over
    // the divider by hand.
    m_handle =
        new DragHandle([this](double translation) { dragTo(translation); }, [this] { endDrag(); }, m_body);
    page->addWidget(m_body, 1);

    connect(&AppState::shared(), &AppState::activeModeKeyChanged, this,
            [this] { m_model->setActiveKey(AppState::shared().activeModeKey()); });
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        // While a drag is under way the pointer owns the width, so changes to the preference are
        // ignored until endDrag() clears m_dragStartWidth.
        if (key == QLatin1String(PreferenceKeys::modesListWidthKey) && !m_dragStartWidth) {
            m_listWidth = PreferenceKeys::modesListWidth();
            applyListWidth();
        }
    });

    // The model is loaded before showPane(), which builds the pane for whatever m_selectedKey
    // holds and sets the remove button's state.
    refresh();
    showPane();
}

ModesView::~ModesView() = default;

QWidget* ModesView::sidebar() {
    auto* column = new QWidget(m_body);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_list = new ModeList(column);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new ModeRowDelegate(m_list));
    connect(m_list, &QListView::clicked, this,
            [this](const QModelIndex& index) { select(index.data(ModesListModel::keyRole).toString()); });
    // A right-click away from any row opens nothing; the menu deletes itself once closed.
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        const QModelIndex index = m_list->indexAt(position);
        if (!index.isValid())
            return;
        QMenu* menu = contextMenu(index.data(ModesListModel::keyRole).toString());
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_list->viewport()->mapToGlobal(position));
    });
    stack->addWidget(m_list, 1);
    stack->addWidget(new Hairline(Qt::Horizontal, column));

    auto* bar = new QWidget(column);
    auto* buttons = new QHBoxLayout(bar);
    buttons->setContentsMargins(6, 6, 6, 6);
    buttons->setSpacing(4);
    m_add = new IconButton(QStringLiteral("plus"), IconButtonStyle{.tint = DS::ink2}, bar);
    m_add->setToolTip(QStringLiteral("New mode"));
    connect(m_add, &QAbstractButton::clicked, this, [this] { addMode(); });
    m_remove = new IconButton(QStringLiteral("minus"), IconButtonStyle{.tint = DS::ink2}, bar);
    m_remove->setToolTip(QStringLiteral("Delete mode"));
    connect(m_remove, &QAbstractButton::clicked, this, [this] { confirmDelete(); });
    buttons->addWidget(m_add);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    stack->addWidget(bar);
    return column;
}

// The pane keeps 360 points, and the result is held between the minimum and maximum widths; on a
// narrow page the minimum wins. For example, a 500-point page gives 140, which is raised to
// minimumListWidth.
double ModesView::listWidthCap(double pageWidth) {
    return std::max(minimumListWidth, std::min(pageWidth - 360, maximumListWidth));
}

double ModesView::listWidthFor(double pageWidth, double storedWidth) {
    // Written as "not above" so that a stored value that is no number reads as the minimum.
    const double raised = !(storedWidth > minimumListWidth) ? minimumListWidth : storedWidth;
    // The result is never above the cap, and because the cap is at least the minimum, it never
    // falls below the minimum either.
    return std::min(listWidthCap(pageWidth), raised);
}

// Tries the base key "mode-<seconds>", then "-2", "-3" and so on: with seconds 1000 the candidates
// are "mode-1000", "mode-1000-2", and so on. A key is skipped when the store has that mode, when
// the settings list it, or when a file with its name exists in the modes folder. With an
// error_code, exists() reports false when the check fails, so such a path counts as free.
QString ModesView::freeModeKey(qint64 secondsSince1970, const Store& store) {
    const QString base = QStringLiteral("mode-") + QString::number(secondsSince1970);
    const std::filesystem::path folder = Paths::modesFolder();
    for (int suffix = 1;; ++suffix) {
        const QString key = suffix == 1 ? base : base + QLatin1Char('-') + QString::number(suffix);
        std::error_code ignored;
        // A file the store could not load is the user's too: a new mode must not replace it.
        if (!store.mode(key) && !store.settings.modeKeys.contains(key) &&
            !std::filesystem::exists(folder / (key.toStdString() + ".json"), ignored))
            return key;
    }
}

// Every field is set explicitly, so a new mode does not depend on Mode's defaults; the two
// optional filters stay unset.
Mode ModesView::newMode(const QString& key, const QString& iconName) {
    Mode mode;
    mode.activationApps = {};
    mode.activationSites = {};
    mode.promptExamples = {};
    mode.autocapitalizeInsert = true;
    mode.contextFromActiveApplication = false;
    mode.contextFromClipboard = false;
    mode.contextFromSelection = false;
    mode.contextTemplate =
        QStringLiteral("Use the copied text as context to complete this task.\n\nCopied text: ");
    mode.description = QString();
    mode.languageModelID = QString();
    mode.prompt = QString();
    mode.script = QString();
    mode.diarize = false;
    mode.literalPunctuation = false;
    mode.realtimeOutput = false;
    mode.scriptEnabled = false;
    mode.translateToEnglish = false;
    mode.useSystemAudio = false;
    mode.iconName = iconName;
    mode.key = key;
    mode.language = QStringLiteral("en");
    mode.name = QStringLiteral("New Mode");
    mode.type = QStringLiteral("voice");
    mode.version = 1;
    mode.voiceModelID = QStringLiteral("parakeet-v3");
    mode.removeFillerWords = std::nullopt;
    mode.filterProfanity = std::nullopt;
    return mode;
}

ModeEditorView* ModesView::editor() const {
    return m_editor;
}

EmptyStateView* ModesView::emptyState() const {
    return m_empty;
}

QMessageBox* ModesView::deleteConfirmation() const {
    return m_confirmation;
}

QStringList ModesView::listedKeys() const {
    return m_model->keys();
}

// Gives nothing both for a key that has no row and for a row without a second line.
std::optional<QString> ModesView::sublineOf(const QString& key) const {
    const int row = m_model->rowOf(key);
    if (row < 0)
        return std::nullopt;
    const QVariant line = m_model->index(row).data(ModesListModel::sublineRole);
    return line.isValid() ? std::optional<QString>(line.toString()) : std::nullopt;
}

// "Set Active" is disabled for the mode that is already active, and the delete entry is left out
// for the "default" mode, matching updateButtons().
QMenu* ModesView::contextMenu(const QString& key) {
    auto* menu = new QMenu(this);
    QAction* setActive = menu->addAction(QStringLiteral("Set Active"));
    setActive->setEnabled(key != AppState::shared().activeModeKey());
    connect(setActive, &QAction::triggered, this, [key] { AppState::shared().setActiveModeKey(key); });
    if (key != QLatin1String("default")) {
        menu->addSeparator();
        QAction* remove = menu->addAction(QStringLiteral("Delete Mode"));
        connect(remove, &QAction::triggered, this, [this, key] {
            // Selecting first makes confirmDelete() and deleteSelected(), which both read
            // m_selectedKey, act on the row that was right-clicked.
            select(key);
            confirmDelete();
        });
    }
    return menu;
}

void ModesView::select(const std::optional<QString>& key) {
    // Selecting the row that is already selected returns early, so its editor is not torn down and
    // rebuilt.
    if (key == m_selectedKey)
        return;
    m_selectedKey = key;
    m_model->setSelectedKey(key);
    showPane();
}

void ModesView::addMode() {
    Store& store = Store::shared();
    const QStringList& pool = Mode::iconPool();
    // A random icon from the mode icon pool.
    const QString icon = pool[qsizetype(QRandomGenerator::global()->bounded(quint32(pool.size())))];
    const Mode mode = newMode(freeModeKey(secondsSince1970(), store), icon);
    // A failed save is only logged. The page still reloads and selects the key, and showPane()
    // shows the empty state if the store has no such mode.
    if (const Result<void> saved = store.save(mode); !saved)
        CVLog::emit(QStringLiteral("modes: could not save the new mode: ") +
                        QString::fromStdString(saved.error().sentence),
                    true);
    refresh();
    select(mode.key);
}

void ModesView::confirmDelete() {
    // While m_confirmation is set, a second request opens no second dialog.
    if (m_confirmation)
        return;
    const Mode* mode = m_selectedKey ? Store::shared().mode(*m_selectedKey) : nullptr;
    // The name is empty when nothing is selected or the selected mode is no longer in the store.
    const QString name = mode ? mode->name : QString();
    m_confirmation = new QMessageBox(this);
    m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
    m_confirmation->setWindowTitle(QStringLiteral("Delete Mode"));
    m_confirmation->setIcon(QMessageBox::NoIcon);
    // Plain text, so a mode name containing markup characters is shown literally.
    m_confirmation->setTextFormat(Qt::PlainText);
    m_confirmation->setText(QStringLiteral("Delete \"") + name + QStringLiteral("\"?"));
    m_confirmation->setInformativeText(
        QStringLiteral("The mode and its settings are removed. Your dictation history stays."));
    QPushButton* remove = m_confirmation->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    m_confirmation->addButton(QMessageBox::Cancel);
    // Cancel is the default, so pressing Return does not delete.
    m_confirmation->setDefaultButton(QMessageBox::Cancel);
    // Only the Delete button leads to deletion; open() returns at once, so the deletion runs later
    // from this handler.
    connect(m_confirmation, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        if (clicked == remove)
            deleteSelected();
    });
    m_confirmation->open();
}

// Does nothing without a selection. A failed delete is logged, and the steps after it still run.
void ModesView::deleteSelected() {
    if (!m_selectedKey)
        return;
    const QString key = *m_selectedKey;
    Store& store = Store::shared();
    if (const Result<void> deleted = store.deleteMode(key); !deleted)
        CVLog::emit(QStringLiteral("modes: could not delete ") + key + QStringLiteral(": ") +
                        QString::fromStdString(deleted.error().sentence),
                    true);
    AppState& state = AppState::shared();
    // If the deleted mode was active, the first remaining mode in the user's order becomes active,
    // or "default" when none remain.
    if (state.activeModeKey() == key) {
        const QList<Mode> remaining = store.orderedModes();
        state.setActiveModeKey(remaining.isEmpty() ? QStringLiteral("default") : remaining.first().key);
    }
    // Clearing the selection swaps the editor for the empty state before the list is reloaded
    // without the mode.
    select(std::nullopt);
    refresh();
}

void ModesView::refresh() {
    m_model->reload();
    // Brings the model's selection into line with the page's; when the two already match, this
    // does nothing.
    m_model->setSelectedKey(m_selectedKey);
    updateButtons();
}

void ModesView::showPane() {
    // The old editor saves as it leaves the screen (nothing for a mode deleted meanwhile).
    if (m_editor) {
        m_editor->hide();
        // deleteLater() puts off destruction until control returns to the event loop, so a call
        // that came from inside the old widget returns before that widget is destroyed.
        m_editor->deleteLater();
    }
    if (m_empty) {
        m_empty->hide();
        m_empty->deleteLater();
    }
    const Mode* mode = m_selectedKey ? Store::shared().mode(*m_selectedKey) : nullptr;
    if (mode) {
        // The editor calls refresh() after edits, so the list picks up a new name or icon, and it
        // hands delete requests to confirmDelete().
        m_editor = new ModeEditorView(
            *mode, [this] { refresh(); }, [this] { confirmDelete(); }, m_pane);
        m_paneLayout->addWidget(m_editor);
        // While the page is hidden, the new widget stays hidden and appears together with its
        // parent later.
        if (isVisible())
            m_editor->show();
    } else {
        m_empty =
            new EmptyStateView(QStringLiteral("square.grid.2x2"), QStringLiteral("Pick a mode to shape it"),
                               QStringLiteral("Or make a new one with the + button."), m_pane);
        m_paneLayout->addWidget(m_empty, 1, Qt::AlignCenter);
        if (isVisible())
            m_empty->show();
    }
    updateButtons();
}

void ModesView::updateButtons() {
    // The "default" mode can never be removed; the disabled button is also dimmed to 40% opacity.
    const bool removable = m_selectedKey && *m_selectedKey != QLatin1String("default");
    m_remove->setEnabled(removable);
    m_remove->setOpacity(removable ? 1 : 0.4);
}

void ModesView::applyListWidth() {
    const double width = listWidthFor(m_body->width(), m_listWidth);
    // The laid-out width is kept so that the next drag starts from where the divider actually
    // stands.
    m_laidOutWidth = width;
    const int column = int(std::lround(width));
    m_column->setFixedWidth(column);
    // Centred on the 1-point divider that follows the list.
    m_handle->setGeometry(column - handleWidth / 2, 0, handleWidth, m_body->height());
    // Keeps the strip on top of its siblings, the column and the pane, so it receives the pointer
    // over the divider.
    m_handle->raise();
}

void ModesView::dragTo(double translation) {
    // The start width is taken once, on the first move of a drag, from the clamped laid-out width
    // rather than from the stored preference.
    if (!m_dragStartWidth)
        m_dragStartWidth = m_laidOutWidth;
    // For example, a list laid out at 240 points and dragged 30 to the left asks for 210, which is
    // then raised to the minimum or lowered to the cap as needed.
    double width = *m_dragStartWidth + translation;
    // Written as "not above" so that a width that is not a number becomes the minimum.
    if (!(width > minimumListWidth))
        width = minimumListWidth;
    m_listWidth = std::min(width, listWidthCap(m_body->width()));
    // The list follows the pointer; the preference is written once, at the end, since every
    // write of the preferences file is flushed to disk.
    applyListWidth();
}

void ModesView::endDrag() {
    m_dragStartWidth.reset();
    // Clearing m_dragStartWidth first lets the preference handler in the constructor act on later
    // changes again.
    Preferences::standard().set(QString::fromLatin1(PreferenceKeys::modesListWidthKey), m_listWidth);
}

bool ModesView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_body && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        applyListWidth();
    // The events still go on to the base handler, so the body lays itself out as usual.
    return QWidget::eventFilter(watched, event);
}
