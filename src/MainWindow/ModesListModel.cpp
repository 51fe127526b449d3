/*
 * Serves the store's modes as the rows of a list view, one role per piece of a row. reload() takes
 * a snapshot of the ordered modes, the voice catalogue and the active key inside a model reset,
 * and data() derives every role from that snapshot. setActiveKey() and setSelectedKey() change
 * only their key and report the affected roles across all rows, so the delegate repaints without a
 * reset and the rows themselves are unchanged.
 */
#include "MainWindow/ModesListModel.h"

#include "Persistence/Store.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "UI/SpeechLanguages.h"

ModesListModel::ModesListModel(QObject* parent) : QAbstractListModel(parent) {}

// The active check comes before the catalogue lookup, so the active mode shows "Active" even when
// its model is not in the catalogue; a mode whose voiceModelID matches no voice row gets no second
// line and is drawn with its name alone.
std::optional<QString> ModesListModel::subline(const Mode& mode, bool isActive,
                                               const std::vector<CatalogModel>& voices) {
    if (isActive)
        return QStringLiteral("Active");
    for (const CatalogModel& voice : voices)
        if (voice.id == mode.voiceModelID)
            return SpeechLanguages::name(mode.language) + QStringLiteral(" \u00B7 ") + voice.displayName;
    return std::nullopt;
}

void ModesListModel::reload() {
    // The reset brackets the swap of all three snapshots, so attached views drop their indexes
    // before m_rows changes size.
    beginResetModel();
    m_rows.clear();
    for (const Mode& mode : Store::shared().orderedModes())
        m_rows.push_back(mode);
    m_voices = ModelCatalog::shared().voiceModels();
    m_activeKey = AppState::shared().activeModeKey();
    endResetModel();
}

void ModesListModel::setActiveKey(const QString& key) {
    if (key == m_activeKey)
        return;
    m_activeKey = key;
    // The empty check keeps index(0) and index(-1) from naming a range with no rows.
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {sublineRole, activeRole});
}

void ModesListModel::setSelectedKey(const std::optional<QString>& key) {
    if (key == m_selectedKey)
        return;
    m_selectedKey = key;
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {selectedRole});
}

QStringList ModesListModel::keys() const {
    QStringList keys;
    for (const Mode& row : m_rows)
        keys.append(row.key);
    return keys;
}

int ModesListModel::rowOf(const QString& key) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].key == key)
            return int(i);
    return -1;
}

int ModesListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ModesListModel::data(const QModelIndex& index, int role) const {
    // An index from before a reload can point past the new rows and yields an empty value.
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Mode& row = m_rows[size_t(index.row())];
    const bool active = row.key == m_activeKey;
    switch (role) {
    case Qt::DisplayRole:
        return row.name;
    case keyRole:
        return row.key;
    case iconRole:
        // A mode without a stored icon name is drawn with the "mic" symbol.
        return row.iconName.isEmpty() ? QStringLiteral("mic") : row.iconName;
    case activeRole:
        return active;
    case selectedRole:
        return m_selectedKey && *m_selectedKey == row.key;
    case sublineRole: {
        const std::optional<QString> line = subline(row, active, m_voices);
        return line ? QVariant(*line) : QVariant();
    }
    default:
        return {};
    }
}
