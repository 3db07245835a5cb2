// The three result tables: tab-separated text with a Shift_JIS title line, a line of axis values,
// N data lines and an empty last line, every line ending in CR LF.
#pragma once

#include <string>
#include <string_view>

#include "engine/model/run_data.hpp"

namespace aerial {

// Axis value a(k), with the integer k - halfInt converted to double.
enum class AxisRule {
    SpatialFrequency,  // ((k - halfInt) * wavelength) / (N * pitch), in direction sines
    ImagePosition,     // (k - halfInt) * pitch, in length
};

// Cell value v(j, i) of data line i, position j, from grid element [j][i].
enum class CellRule {
    SpectrumAmplitude,  // sqrt(Re * Re + Im * Im) of the spectrum
    SpectrumPhase,      // phaseOf(Re, Im)
    Intensity,          // the image
};

struct ResultTableLayout {
    const char* fileName;
    std::string_view title;  // the stored title text: 24 title bytes, LF, TAB
    AxisRule axis;
    CellRule cell;
};

extern const ResultTableLayout kAmplitudeTable;  // OUT_MR.xls
extern const ResultTableLayout kPhaseTable;      // OUT_MI.xls
extern const ResultTableLayout kIntensityTable;  // OUT_M.xls

// The three in the order a run writes them.
extern const ResultTableLayout* const kResultTables[3];

// Phase of Re + i Im with the one-argument arctangent of Im / Re: Re > 0 gives atan(Im / Re);
// Re = 0 (either sign) gives 0 whatever Im is; otherwise (Re < 0 or NaN) atan(Im / Re) + pi when
// Im > 0, else atan(Im / Re) - pi, so Re < 0 with Im = 0 gives -pi. pi is kPi.
double phaseOf(double re, double im);

// The bytes of one table of a run with these parameters and results, into `out` (replacing what
// it held; its storage is reused, so rendering run after run into one string allocates nothing
// once it has grown). Line feeds of the title become CR LF.
void renderResultTable(const ResultTableLayout& layout, const OpticalParams& params,
                       const RunResult& result, std::string& out);

// The same as a new string.
std::string renderResultTable(const ResultTableLayout& layout, const OpticalParams& params,
                              const RunResult& result);

// Part `part` of `parts` of the table's bytes, into `out`: part 0 begins with the title and the
// axis line, the last part ends with the empty last line, and the data lines are shared out in
// order. The parts one after another are the whole table, so they may be rendered on different
// threads.
void renderResultTablePart(const ResultTableLayout& layout, const OpticalParams& params,
                           const RunResult& result, int part, int parts, std::string& out);

// Replaces the file at `path` with `bytes` in one step (platform::replaceFile): a reader sees the
// previous table or this one, never a part, and a link at `path` is replaced, never written
// through. False when that fails (the file held open, a directory in its place, a full disk): the
// file is then unchanged and no temporary file is left.
bool writeTableFile(const std::string& path, std::string_view bytes);

}  // namespace aerial
