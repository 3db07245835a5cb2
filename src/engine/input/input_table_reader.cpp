/*
 * Turns the bytes of a tab-separated table into a RunInput in two steps: the bytes are first laid
 * out in a fixed grid of text cells, then the cells named by the layout tables are converted to
 * numbers. Reading from a file feeds the grid block by block, parsing from memory feeds it once,
 * and both end in the same conversion. The grid is cleared whenever a filler is constructed, so
 * one set of buffers can serve many reads.
 */
#include "engine/input/input_table_reader.hpp"

#include <cstring>
#include <optional>

#include "engine/input/input_layout.hpp"
#include "engine/input/number_conversion.hpp"
#include "base/platform/file_stream.hpp"
#include "base/platform/sleep.hpp"

namespace aerial {

namespace {

// An input that exists but cannot be opened (held without sharing while the controller writes
// it, a permission being changed) is tried again for about two seconds before it reads as empty.
constexpr int kInputOpenAttempts = 20;
// Twenty attempts have 19 pauses between them, so the wait adds up to about 1.9 s.
constexpr unsigned kInputOpenRetryMilliseconds = 100;

}  // namespace

std::string_view CellGrid::text(int row, int column) const {
    // A rectCount of 1000 asks for rows up to 25 + 999 = 1024, past the 1002 rows held; the empty
    // text returned there converts to 0.
    if (row < 0 || row >= kCellRows || column < 0 || column >= kCellColumns) {
        return {};
    }
    const char* bytes = cell[column][row];
    // The search is bounded by kCellBytes because a cell filled to its last byte may hold no NUL.
    const void* nul = std::memchr(bytes, '\0', kCellBytes);
    const auto length = nul == nullptr ? kCellBytes : static_cast<const char*>(nul) - bytes;
    return {bytes, static_cast<std::size_t>(length)};
}

CellGridFiller::CellGridFiller(CellGrid& grid) : grid_(grid) {
    // Zeroing makes each cell start with a NUL, so cells the input never reaches read as empty and
    // nothing remains from an earlier run.
    std::memset(&grid_, 0, sizeof grid_);
}

void CellGridFiller::feed(std::string_view bytes) {
    // The cursor is worked on in locals and written back after the loop, so the next piece can
    // continue in the middle of a cell.
    int column = column_;
    int row = row_;
    int position = position_;
    for (const char ch : bytes) {
        if (column > kCellColumns - 1) {
            column = kCellColumns - 1;
        }
        if (row > kLastFilledRow) {
            row = kLastFilledRow;
        }
        // Once a cell is full, further characters overwrite byte 99. A following TAB or LF then
        // puts its NUL there, leaving the first 99 characters.
        if (position > kCellBytes - 1) {
            position = kCellBytes - 1;
        }
        if (ch == '\n') {
            // The terminator matters where a cap sends later text into a cell already filled: "7"
            // written over "12345" then reads as "7".
            grid_.cell[column][row][position] = '\0';
            ++row;
            column = 0;
            position = 0;
        } else if (ch == '\t') {
            grid_.cell[column][row][position] = '\0';
            ++column;
            position = 0;
        } else if (ch == '\r') {
            // dropped wherever it stands
        } else {
            grid_.cell[column][row][position] = ch;
            ++position;
        }
    }
    column_ = column;
    row_ = row;
    position_ = position;
}

void fillCellGrid(std::string_view bytes, CellGrid& grid) {
    CellGridFiller filler(grid);
    filler.feed(bytes);
}

void convertCellGrid(const CellGrid& grid, RunInput& input) {
    OpticalParams& p = input.params;
    for (int k = 0; k < kParameterCount; ++k) {
        const ParameterCell& cell = kParameterCells[static_cast<std::size_t>(k)];
        // All parameters are stored before the rectangles are read, since the loop below needs the
        // capped rectCount and the clamp needs the capped gridSize.
        storeParameter(p, k, grid.text(cell.row, cell.column));
    }

    // Rows past the grid (a rectCount above 976) read as empty cells.
    const int half = halfInt(p.gridSize);
    MaskRectList& rects = input.rects;
    double* const fields[kRectangleFields] = {rects.transRe, rects.transIm, rects.x1,
                                              rects.x2,      rects.y1,      rects.y2};
    // A zero or negative count skips the loop; the cap of 1000 keeps i within the kRectCapacity
    // entries of each array.
    for (int i = 0; i < p.rectCount; ++i) {
        const int row = kFirstRectangleRow + i;
        for (int f = 0; f < kRectangleFields; ++f) {
            const RectangleCell& cell = kRectangleCells[static_cast<std::size_t>(f)];
            const double value = convertReal(grid.text(row, cell.column));
            // With N = 128, half is 64 and an edge of 70 is stored as 64; transmittances are
            // stored as converted.
            fields[f][i] = cell.clampedToGrid ? clampEdgeToGrid(value, half) : value;
        }
    }
}

void parseInputTable(std::string_view bytes, CellGrid& grid, RunInput& input) {
    fillCellGrid(bytes, grid);
    convertCellGrid(grid, input);
}

std::unique_ptr<RunInput> parseInputTable(std::string_view bytes) {
    auto grid = std::make_unique<CellGrid>();
    auto input = std::make_unique<RunInput>();
    parseInputTable(bytes, *grid, *input);
    return input;
}

bool readInputFile(const std::string& path, InputReadBuffers& buffers, RunInput& input) {
    // Constructing the filler clears the grid before the open is tried, so a failed open leaves an
    // empty table to convert.
    CellGridFiller filler(buffers.cells);
    bool opened = false;
    {
        std::optional<platform::InputFile> attempt;
        attempt.emplace(path);
        for (int tries = 1;
             attempt->result() == platform::OpenResult::Refused && tries < kInputOpenAttempts;
             ++tries) {
            platform::sleepMilliseconds(kInputOpenRetryMilliseconds);
            attempt.emplace(path);
        }
        platform::InputFile& file = *attempt;
        opened = file.isOpen();
        if (opened) {
            for (std::size_t count = file.read(buffers.block, sizeof buffers.block); count > 0;
                 count = file.read(buffers.block, sizeof buffers.block)) {
                filler.feed(std::string_view(buffers.block, count));
            }
        }
    }
    convertCellGrid(buffers.cells, input);
    return opened;
}

}  // namespace aerial
