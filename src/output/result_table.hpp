// The three result tables: tab-separated text with a Shift_JIS title line, a line of axis values,
// N data lines and an empty last line, every line ending in CR LF.
#pragma once

#include <string>
#include <string_view>

namespace aerial {

// Axis value a(k), with the integer k - halfInt converted to double.
enum class AxisRule {
    SpatialFrequency,  // ((k - halfInt) * wavelength) / (N * pitch), in direction sines
    ImagePosition,     // (k - halfInt) * pitch, in length
};

// Cell value v(j, i) of data line i, position j, from grid element [j][i].
enum class CellRule {
    SpectrumAmplitude,  // sqrt(Re * Re + Im * Im) of FieldRe/FieldIm
    SpectrumPhase,      // phaseOf(Re, Im)
    Intensity,          // II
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

// Phase of Re + i Im with the one-argument arctangent of Im / Re: Re > 0 gives atan(Im / Re);
// Re = 0 (either sign) gives 0 whatever Im is; otherwise (Re < 0 or NaN) atan(Im / Re) + pi when
// Im > 0, else atan(Im / Re) - pi, so Re < 0 with Im = 0 gives -pi. pi is the state's.
double phaseOf(double re, double im, double pi);

// The bytes of one table from SimState. Line feeds of the title are written as CR LF.
std::string renderResultTable(const ResultTableLayout& layout);

// Writes one table from SimState, replacing the file in one step (a reader sees the previous
// table or this one, never a part). A table that cannot be put in place (held open, read-only,
// disk full) is counted in runOutcome() and kept there, bytes and all, among the pending tables,
// so the run goes on and its caller may place it later (a table that only failed its rename stays
// complete under its temporary name, platform::temporaryPathFor).
void writeResultTable(const ResultTableLayout& layout);

}  // namespace aerial
