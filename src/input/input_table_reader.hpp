// The input table reader: IN_FM.txt into SimState::params and the rectangle list.
#pragma once

#include <string_view>

namespace aerial {

inline constexpr int kCellColumns = 10;
inline constexpr int kCellRows = 1002;
inline constexpr int kCellBytes = 100;
inline constexpr int kFirstParamRow = 2;
inline constexpr int kParamColumn = 2;
inline constexpr int kFirstRectRow = 25;

// The text cells of one input file, by position. A cell's text runs from byte 0 to its first NUL,
// or over all kCellBytes bytes when it holds none.
struct CellGrid {
    char cell[kCellColumns][kCellRows][kCellBytes];

    // The text of cell (row, column); rows beyond the grid read as empty.
    std::string_view text(int row, int column) const;
};

// Copies the input file into `grid`, byte by byte, with the cursor caps: a column above 9 becomes
// 9, a row above 1000 becomes 1000, a position above 99 becomes 99, applied before every store.
// LF ends a row, TAB a cell, CR is dropped anywhere. Returns false when the file cannot be opened
// (the grid is then empty): it is missing, it is no regular file (a FIFO or a device might never
// end), or it stays unreadable for about two seconds of retries.
bool fillCellGrid(CellGrid& grid);

// Converts the cells of a filled grid into the state's parameters and rectangles, with the caps
// on gridSize and rectCount and the clamp of the edges to [-halfInt, halfInt].
void convertCellGrid(const CellGrid& grid);

// One complete read of the input table. A missing or unreadable file reads as an empty table,
// so every field becomes 0 and the run goes on.
void readInputTable();

// The cell grid of the latest readInputTable call (static storage: too large for the stack).
const CellGrid& lastCellGrid();

}  // namespace aerial
