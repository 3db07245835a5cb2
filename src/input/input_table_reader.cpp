/*
 * Reads the input table into a fixed grid of text cells and converts those cells into the run's
 * parameters and mask rectangles. readInputTable does both in order: fillCellGrid clears the
 * static grid and copies the file in, then convertCellGrid picks cells by position and writes to
 * simState(). A failed open is noted in runOutcome() and the conversion still runs, on empty
 * cells. The grid and the read buffer are static, so two reads must not overlap.
 */
#include "input/input_table_reader.hpp"

#include <cstring>
#include <optional>

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "input/number_conversion.hpp"
#include "platform/file_stream.hpp"
#include "platform/sleep.hpp"

namespace aerial {

namespace {

constexpr int kLastFilledRow = 1000;  // lines from the 1002nd on all land here

// An input that exists but cannot be opened (held without sharing while the controller writes
// it, a permission being changed) is tried again for about two seconds before it reads as empty.
constexpr int kOpenAttempts = 20;
// 20 attempts have 19 waits between them, so 1.9 seconds at most are spent sleeping.
constexpr unsigned kOpenRetryMilliseconds = 100;

CellGrid gCellGrid;

double clampEdge(double value, int half) {
    if (value > half) {
        return half;
    }
    if (value < -half) {
        return -half;
    }
    return value;  // NaN fails both tests and is kept
}

}  // namespace

std::string_view CellGrid::text(int row, int column) const {
    if (row < 0 || row >= kCellRows || column < 0 || column >= kCellColumns) {
        return {};
    }
    const char* bytes = cell[column][row];
    // The search is bounded because a cell can lack a NUL: this happens when the file ends inside
    // a cell of 100 or more stored characters.
    const void* nul = std::memchr(bytes, '\0', kCellBytes);
    const auto length = nul == nullptr ? kCellBytes : static_cast<const char*>(nul) - bytes;
    return {bytes, static_cast<std::size_t>(length)};
}

bool fillCellGrid(CellGrid& grid) {
    // The zeros also terminate a last cell that the file ends without a tab or line feed.
    std::memset(&grid, 0, sizeof grid);
    std::optional<platform::InputFile> opened;
    opened.emplace(runFiles().inputPath);
    // Only Refused is worth waiting for; any other result leaves the loop at once. emplace
    // destroys the old InputFile before it opens the next.
    for (int attempt = 1;
         opened->result() == platform::OpenResult::Refused && attempt < kOpenAttempts; ++attempt) {
        platform::sleepMilliseconds(kOpenRetryMilliseconds);
        opened.emplace(runFiles().inputPath);
    }
    platform::InputFile& file = *opened;
    if (!file.isOpen()) {
        return false;
    }
    int column = 0;
    int row = 0;
    int position = 0;
    static char buffer[1 << 16];
    // The cursor lives outside this loop, so a cell may straddle two reads.
    for (std::size_t count = file.read(buffer, sizeof buffer); count > 0;
         count = file.read(buffer, sizeof buffer)) {
        for (std::size_t k = 0; k < count; ++k) {
            const char ch = buffer[k];
            // A tab in column 9 moves the cursor to 10 and the next byte brings it back, so an
            // eleventh cell overwrites the tenth from its start.
            if (column > kCellColumns - 1) {
                column = kCellColumns - 1;
            }
            if (row > kLastFilledRow) {
                row = kLastFilledRow;
            }
            // Characters past the hundredth overwrite byte 99, and the closing NUL lands there
            // too, so a terminated cell keeps at most 99.
            if (position > kCellBytes - 1) {
                position = kCellBytes - 1;
            }
            if (ch == '\n') {
                grid.cell[column][row][position] = '\0';
                ++row;
                column = 0;
                position = 0;
            } else if (ch == '\t') {
                grid.cell[column][row][position] = '\0';
                ++column;
                position = 0;
            } else if (ch == '\r') {
                // dropped wherever it stands
            } else {
                grid.cell[column][row][position] = ch;
                ++position;
            }
        }
    }
    return true;
}

void convertCellGrid(const CellGrid& grid) {
    OpticalParams& p = simState().params;
    auto real = [&grid](int row, int column) { return convertReal(grid.text(row, column)); };
    // The order of the statements is the file layout: gridSize from row 2, pitch from row 3, down
    // to defocus in row 9 and the aberrX values from row 10.
    int row = kFirstParamRow;
    p.gridSize = convertInteger(grid.text(row++, kParamColumn));
    p.pitch = real(row++, kParamColumn);
    p.wavelength = real(row++, kParamColumn);
    p.na = real(row++, kParamColumn);
    p.sigma = real(row++, kParamColumn);
    p.tiltX = real(row++, kParamColumn);
    p.tiltY = real(row++, kParamColumn);
    p.defocus = real(row++, kParamColumn);
    for (double& coefficient : p.aberrX) {
        coefficient = real(row++, kParamColumn);
    }
    for (double& coefficient : p.aberrY) {
        coefficient = real(row++, kParamColumn);
    }
    p.rectCount = convertInteger(grid.text(row, kParamColumn));

    // The cap must come before halfInt below, which sets the limits for the rectangle edges.
    if (p.gridSize > kGridMax) {
        p.gridSize = kGridMax;
    }
    if (p.rectCount > kRectCountCap) {
        p.rectCount = kRectCountCap;
    }

    // Rows past the grid (a rectCount above 976) read as empty cells.
    const int half = halfInt(p.gridSize);
    MaskRectList& rects = simState().rects;
    // A rectCount of zero or less reads no rectangle and leaves the list as it was.
    for (int i = 0; i < p.rectCount; ++i) {
        const int r = kFirstRectRow + i;
        rects.transRe[i] = real(r, 1);
        rects.transIm[i] = real(r, 2);
        rects.x1[i] = clampEdge(real(r, 3), half);
        rects.x2[i] = clampEdge(real(r, 4), half);
        rects.y1[i] = clampEdge(real(r, 5), half);
        rects.y2[i] = clampEdge(real(r, 6), half);
    }
}

void readInputTable() {
    runOutcome().inputOpened = fillCellGrid(gCellGrid);
    convertCellGrid(gCellGrid);
}

// The reference stays valid, but the next readInputTable call changes the text behind it.
const CellGrid& lastCellGrid() {
    return gCellGrid;
}

}  // namespace aerial
