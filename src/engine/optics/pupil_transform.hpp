// The aberrated pupil transform: pupil-plane spectrum to image-plane amplitude, by a direct
// trapezoid-rule sum with a positive exponent.
#pragma once

#include <memory>

#include "engine/model/run_data.hpp"
#include "engine/optics/optics_formulas.hpp"

namespace aerial {

// Columns first..last of a row hold its non-zero samples; first > last: the row is all zero.
struct RowExtent {
    int first;
    int last;
};

// The phase factors of both axes for one set of parameters, shared (read only once filled) by
// every transform of an imaging call.
struct PupilTables {
    struct Axis {
        alignas(64) double theta[kGridMax][kGridMax];  // [m][j]
        alignas(64) double cosT[kGridMax][kGridMax];
        alignas(64) double sinT[kGridMax][kGridMax];
        bool ready[kGridMax];  // cos and sin of row m taken
        bool finite;
    };
    Axis x;
    Axis y;
    // x's cos and sin transposed ([j][m]) for the column slabs, which read a column of x at a
    // time; row m is copied by transposeRow.
    alignas(64) double cosXT[kGridMax][kGridMax];
    alignas(64) double sinXT[kGridMax][kGridMax];
    bool transposed[kGridMax];
    bool sameSets = false;  // aberrX and aberrY have the same bits: y uses the x table
    int n = 0;
    int columns = 0;  // table columns filled: N rounded up to whole vectors

    const Axis& tableX() const { return x; }
    const Axis& tableY() const { return sameSets ? x : y; }
    Axis& tableY() { return sameSets ? x : y; }
    // Every phase finite, so every factor is finite: then a segment of two zero samples adds
    // exactly nothing and whole zero lines may be skipped.
    bool finite() const { return x.finite && tableY().finite; }
};

// The rows of the tables one transform reads, from the extents of its input.
struct TransformPlan {
    RowExtent yRows[kGridMax];  // per input row: the y table rows its pass reads (empty: skipped)
    RowExtent band;             // the rows of the x pass; empty when the whole input is zero
};

// The columns of a transform one columnSlab call computes.
inline constexpr int kSlabColumns = 8;

// One thread's storage for a transform: the field after the y pass, and the y pass of a
// column slab (row m at slabRe[m]).
struct PupilLane {
    alignas(64) FieldGrid yRe;
    alignas(64) FieldGrid yIm;
    alignas(64) double slabRe[kGridMax][kSlabColumns];
    alignas(64) double slabIm[kGridMax][kSlabColumns];
};

// Working storage of pupilTransform2D: tables, one lane, the input's extents.
struct PupilWorkspace {
    PupilTables tables;
    PupilLane lane;
    RowExtent extents[kGridMax];
    TransformPlan plan;

    static std::unique_ptr<PupilWorkspace> create();
};

// Transforms N = gridSize samples of one line in place (N <= 0: nothing; N = 1: the sample
// becomes 0). With positions in samples centred on halfExact = N * 0.5 (not halfInt),
//   out[j] = sum over segments m = 0..N-2 of 0.5 * (z[m+1] e^{i theta(x1)} + z[m] e^{i theta(x0)}),
//   x0 = m - halfExact, x1 = x0 + 1, xj = j - halfExact, theta as in PhaseConstants
// (optics/optics_formulas.hpp). All outputs come from the input on entry. At most 1024 samples.
void pupilTransform1D(const OpticalParams& params, double* lineRe, double* lineIm, AxisSet axis);

// The N x N block of re/im in place: the pass along the second index (y, aberrY) on every row,
// then the pass along the first index (x, aberrX) on every column. The order fixes the rounding.
void pupilTransform2D(const OpticalParams& params, FieldGrid& re, FieldGrid& im,
                      PupilWorkspace& work);

namespace pupil {

// Tabulates theta(m, j) of both axes for `params`; cos and sin of a row are taken by takeRow.
void prepareTables(PupilTables& tables, const OpticalParams& params);

// prepareTables in parts, for a caller that shares them out with other work: the constructor
// sets the tables up, buildRows(first, end) tabulates rows [first, end) of rowCount() (different
// ranges may run on different threads at once), finish() once every row is built.
class TableBuilder {
  public:
    TableBuilder(PupilTables& tables, const OpticalParams& params);
    int rowCount() const { return rows_; }
    void buildRows(int first, int end);
    void finish();

  private:
    PupilTables& tables_;
    PhaseConstants kx_{};
    PhaseConstants ky_{};
    int rows_ = 0;
    bool finite_[2][kGridMax] = {};
};

// The table rows a transform of an input with these row extents reads. Without finite tables
// every row is read whatever the extents say.
void planTransform(const PupilTables& tables, const RowExtent* extents, TransformPlan& plan);

// Takes cos and sin of table row m (of tables.x or tables.tableY()) unless it is taken already.
// Different rows may be taken on different threads at once.
void takeRow(int columns, PupilTables::Axis& axis, int m);

// Copies row m of tables.x (taken already) into the transposed tables unless it is there.
// Different rows may be copied on different threads at once.
void transposeRow(PupilTables& tables, int m);

// Takes every row the plan names.
void takePlannedRows(PupilTables& tables, const TransformPlan& plan);

// Transforms inRe/inIm into outRe/outIm (which may be the same grids), bit for bit as the
// literal pupilTransform2D does. Rows the plan skips are not read; the table rows it names must
// be ready. Reads the tables only, so transforms on different lanes may run at once. With
// `intensity`, I = (Re * Re + I) + Im * Im is added for every element of the result.
void transformField(const PupilTables& tables, const TransformPlan& plan, const FieldGrid& inRe,
                    const FieldGrid& inIm, PupilLane& lane, FieldGrid& outRe, FieldGrid& outIm,
                    FieldGrid* intensity = nullptr);

// Output columns [c0, c0 + kSlabColumns) of transformField, every output row, into outRe/outIm
// (not the input's grids): the y pass of every row for those columns alone (into the lane's
// slab storage), then their x pass.
// Each element gets the same operations as in transformField, so slabs of one transform may be
// computed on different threads at once. c0 is a multiple of kSlabColumns below tables.columns;
// the band's rows of tables.x must be transposed (transposeRow).
void columnSlab(const PupilTables& tables, const TransformPlan& plan, const FieldGrid& inRe,
                const FieldGrid& inIm, int c0, PupilLane& lane, FieldGrid& outRe,
                FieldGrid& outIm);

}  // namespace pupil

}  // namespace aerial
