#pragma once

#include <vector>

#include <QAbstractTableModel>

namespace corvell {

struct PlayerView;

// The main window's track list: a view over the engine's list as the UI thread last saw it, so that
// a change costs a repaint of the visible rows rather than a refill of every row.
class TrackListModel final : public QAbstractTableModel {
public:
    enum Column { NUMBER, TITLE, LENGTH, COLUMN_COUNT };

    explicit TrackListModel(const PlayerView& player, QObject* parent = nullptr);

    // A new list: every row is read again.
    void reload();
    // The same list: only the rows whose look changed (the playing row, missing files) are
    // repainted, so a change costs the same with 20 tracks or 20,000.
    void refresh();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void remember();
    void row_changed(int row);

    const PlayerView& _player;
    // What the view was last told: the number of rows, the playing row, the missing rows.
    int _rows = 0;
    int _current = -1;
    std::vector<bool> _missing;
};

}  // namespace corvell
