#pragma once

#include <QAbstractTableModel>

namespace corvell {

class Player;

// The main window's track list: a view over the engine's own list, so that a change costs
// a repaint of the visible rows rather than a refill of every row.
class TrackListModel final : public QAbstractTableModel {
public:
    enum Column { NUMBER, TITLE, LENGTH, COLUMN_COUNT };

    explicit TrackListModel(const Player& player, QObject* parent = nullptr);

    // Follows the engine: a reset when the number of tracks changed, otherwise a repaint.
    void refresh();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const Player& player_;
    int rows_ = 0;  // the row count the view was last told about
};

}  // namespace corvell
