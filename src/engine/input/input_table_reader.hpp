// The input table reader: the bytes of IN_FM.txt into a RunInput, by the cell positions of
// input/input_layout.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/model/run_data.hpp"

namespace aerial {

inline constexpr int kCellColumns = 10;
inline constexpr int kCellRows = 1002;
inline constexpr int kCellBytes = 100;

// The text cells of one input file, by position. A cell's text runs from byte 0 to its first NUL,
// or over all kCellBytes bytes when it holds none. About 1 MB: keep it off the stack.
struct CellGrid {
    char cell[kCellColumns][kCellRows][kCellBytes];

    // The text of cell (row, column); rows beyond the grid read as empty.
    std::string_view text(int row, int column) const;
};

// Copies input bytes into a cell grid, byte by byte, with the cursor caps: a column above 9
// becomes 9, a row above 1000 becomes 1000, a position above 99 becomes 99, applied before every
// store. LF ends a row, TAB a cell, CR is dropped anywhere. The bytes may come in pieces of any
// size; the grid is the same as for the whole at once.
class CellGridFiller {
  public:
    // Empties `grid`, which must outlive the filler.
    explicit CellGridFiller(CellGrid& grid);
    void feed(std::string_view bytes);

  private:
    CellGrid& grid_;
    int column_ = 0;
    int row_ = 0;
    int position_ = 0;
};

// The grid of the whole input `bytes`.
void fillCellGrid(std::string_view bytes, CellGrid& grid);

// Converts the cells of a filled grid into the run's parameters and rectangles 0 .. rectCount - 1,
// with the caps on gridSize and rectCount and the clamp of the edges to [-halfInt, halfInt].
// Every parameter is written; the other rectangle entries are left alone.
void convertCellGrid(const CellGrid& grid, RunInput& input);

// Both steps over the bytes of a whole input table. An empty text reads as all zero.
void parseInputTable(std::string_view bytes, CellGrid& grid, RunInput& input);

// The same with a grid of its own (allocated for the call).
std::unique_ptr<RunInput> parseInputTable(std::string_view bytes);

// What reading a file needs besides the result: the grid and a block of the file at a time.
struct InputReadBuffers {
    CellGrid cells;
    char block[1 << 16];
};

// Reads the file at `path` into `input`. A file that cannot be opened reads as an empty table
// (every parameter 0) and gives false; the run goes on either way. So does anything but a regular
// file (a FIFO or a device might never end; it is opened without blocking and left unread), and
// a file that exists but stays unopenable for about two seconds of retries.
bool readInputFile(const std::string& path, InputReadBuffers& buffers, RunInput& input);

}  // namespace aerial
