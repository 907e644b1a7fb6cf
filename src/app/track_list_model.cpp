#include "track_list_model.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include "player_thread.h"
#include "ui_common.h"

namespace corvell {

TrackListModel::TrackListModel(const PlayerView& player, QObject* parent)
    : QAbstractTableModel(parent), _player(player) {
    remember();
}

void TrackListModel::reload() {
    beginResetModel();
    // Between the two reset calls, so that rowCount() gives the new count when the view asks
    // again.
    remember();
    endResetModel();
}

void TrackListModel::refresh() {
    if (static_cast<int>(_player.items().size()) != _rows) {
        reload();
        return;
    }
    if (_player.index != _current) {
        row_changed(_current);
        row_changed(_player.index);
    }
    for (int row = 0; row < _rows; ++row) {
        if (_missing[static_cast<std::size_t>(row)] !=
            _player.items()[static_cast<std::size_t>(row)].missing) {
            row_changed(row);
        }
    }
    remember();
}

void TrackListModel::remember() {
    _rows = static_cast<int>(_player.items().size());
    _current = _player.index;
    _missing.resize(_player.items().size());
    for (std::size_t row = 0; row < _player.items().size(); ++row) {
        _missing[row] = _player.items()[row].missing;
    }
}

void TrackListModel::row_changed(int row) {
    if (row >= 0 && row < _rows) {
        emit dataChanged(index(row, 0), index(row, COLUMN_COUNT - 1));
    }
}

int TrackListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : _rows;
}

int TrackListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(_player.items().size())) {
        return {};
    }
    const Item& item = _player.items()[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case NUMBER:
                    return index.row() + 1;
                case TITLE:
                    return qtext(item.title) +
                           (item.missing ? QStringLiteral("   (file missing)") : QString());
                default:
                    return qtext(item.length());
            }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(index.column() == TITLE ? Qt::AlignLeft | Qt::AlignVCenter
                                                               : Qt::AlignRight | Qt::AlignVCenter);
        case Qt::FontRole:
            if (index.row() == _player.index) {  // the "now" row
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
