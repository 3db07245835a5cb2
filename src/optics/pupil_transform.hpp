// The aberrated pupil transform: pupil-plane spectrum to image-plane amplitude, by a direct
// trapezoid-rule sum with a positive exponent.
#pragma once

namespace aerial {

// Which wavefront coefficient set a line uses. The transform tests for Y; every other value
// selects aberrX.
enum class AxisSet : int { Y = 1, X = 2 };

// Transforms N = gridSize samples of one line in place (N <= 0: nothing; N = 1: the sample
// becomes 0). With positions in samples centred on halfExact = N * 0.5 (not halfInt),
//   out[j] = sum over segments m = 0..N-2 of 0.5 * (z[m+1] e^{i theta(x1)} + z[m] e^{i theta(x0)}),
//   x0 = m - halfExact, x1 = x0 + 1, xj = j - halfExact, theta(x) = (2 pi * P(x)) / N,
//   P(x) = x xj - ((zl x) x) / D2 + C3 rho^3 + C4 rho^4 + C1 rho + C2 rho^2 + (C6 rho^6 + C5 rho^5)
// summed in that order, rho = x h, h = wavelength / ((N pitch) na), zl = defocus * wavelength,
// D2 = ((2N) pitch) pitch with 2N an integer, C_k = c_k * (N / wavelength), each power formed as
// ((C_k rho) rho)..., 2 pi = pi * 2 from the state. All outputs come from the input on entry.
void pupilTransform1D(double* lineRe, double* lineIm, AxisSet axis);

// The N x N block of FieldRe/FieldIm in place: the pass along the second index (y, aberrY) on
// every row, then the pass along the first index (x, aberrX) on every column, through a
// transposed copy. The order fixes the rounding.
void pupilTransform2D();

}  // namespace aerial
