#pragma once

#include "Persistence/Mode.h"
#include "State/CatalogModel.h"

#include <QAbstractListModel>
#include <vector>

class Store;

// The rows of the Modes page's list: the store's modes in the user's order, each with its second
// line, which names the active mode or the mode's language and model. Store is not observable, so
// the page calls reload() after it or the editor changed the modes. Main thread.
class ModesListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { keyRole = Qt::UserRole + 1, iconRole, sublineRole, activeRole, selectedRole };

    explicit ModesListModel(QObject* parent = nullptr);

    // The second line of a mode's row, or nothing: "Active" for the active mode, else the
    // language's name and the catalogue row's name, when the mode's model is a catalogue row.
    static std::optional<QString> subline(const Mode& mode, bool isActive,
                                          const std::vector<CatalogModel>& voices);

    // Reads the store's ordered modes and the voice catalogue afresh.
    void reload();
    void setActiveKey(const QString& key);
    void setSelectedKey(const std::optional<QString>& key);

    QStringList keys() const;
    int rowOf(const QString& key) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<Mode> m_rows;
    std::vector<CatalogModel> m_voices;
    QString m_activeKey;
    std::optional<QString> m_selectedKey;
};
