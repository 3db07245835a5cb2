// The two-dimensional pupil transform as the imaging stage runs it many times with one set of
// parameters: phase factors tabulated once, zero lines skipped. Internal to src/optics.
#pragma once

#include "control/sim_state.hpp"

namespace aerial::pupil {

// The field the next transformField() call reads, row-major like a FieldGrid.
FieldGrid& inputRe();
FieldGrid& inputIm();

// Tabulates the phase theta(m, j) of both axes for the current parameters and N. Must be called
// again whenever they change. cos and sin of a row of the table are taken when a transform first
// needs that row.
void prepareTables();

// True when every phase of the tables is finite, so every factor is finite: then a segment of
// two zero samples adds exactly nothing and whole zero lines may be skipped.
bool tablesFinite();

// Columns first..last of a row hold its non-zero samples; first > last: the row is all zero.
struct RowExtent {
    int first;
    int last;
};

// Transforms the N x N input into FieldRe/FieldIm, bit for bit as the literal pupilTransform2D
// does (the y pass on every row, then the x pass on every column). With tablesFinite(), rows
// marked empty are not read and the other rows must be fully written (zeros included); otherwise
// every row must be fully written and the extents are ignored. With `addIntensity`,
// II = (Re * Re + II) + Im * Im is added for every element of the result.
void transformField(const RowExtent* extents, bool addIntensity);

}  // namespace aerial::pupil
