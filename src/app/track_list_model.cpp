#include "track_list_model.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include "player_engine.h"
#include "ui_common.h"

namespace corvell {

TrackListModel::TrackListModel(const Player& player, QObject* parent)
    : QAbstractTableModel(parent), player_(player), rows_(static_cast<int>(player.items.size())) {}

void TrackListModel::refresh() {
    const int rows = static_cast<int>(player_.items.size());
    if (rows != rows_) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    } else if (rows > 0) {
        emit dataChanged(index(0, 0), index(rows - 1, COLUMN_COUNT - 1));
    }
}

int TrackListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int TrackListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(player_.items.size())) {
        return {};
    }
    const Item& item = player_.items[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case NUMBER:
                    return index.row() + 1;
                case TITLE:
                    return QString::fromStdString(item.title) +
                           (item.missing ? QStringLiteral("   (file missing)") : QString());
                default:
                    return QString::fromStdString(item.length());
            }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(index.column() == TITLE ? Qt::AlignLeft | Qt::AlignVCenter
                                                               : Qt::AlignRight | Qt::AlignVCenter);
        case Qt::FontRole:
            if (index.row() == player_.index) {  // the "now" row
                return ui_font(9, true);
            }
            return {};
        case Qt::ForegroundRole:
            if (item.missing) {  // the "gone" row
                return QBrush(QColor(QString::fromLatin1(BAD)));
            }
            return {};
        default:
            return {};
    }
}

QVariant TrackListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        switch (section) {
            case NUMBER:
                return QStringLiteral("#");
            case TITLE:
                return QStringLiteral("Title");
            default:
                return QStringLiteral("Length");
        }
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(section == TITLE ? Qt::AlignLeft | Qt::AlignVCenter
                                                    : Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

}  // namespace corvell
