// Partially coherent imaging: 13 source points on a square lattice inside the source disc, whose
// images are added incoherently with equal weights.
#pragma once

namespace aerial {

// From the spectrum in FieldRe/FieldIm (zero frequency at [halfInt][halfInt]) computes II:
//   pupilRadius = ((pitch * na) * N) / wavelength                         (frequency samples)
//   for i = -2..2 (outer), j = -2..2 (inner) with i*i + j*j <= 4, 13 points in all:
//     di = floor(((((((i * na) * sigma) * 0.5) * pitch) * N) / wavelength) + 0.5), dj likewise;
//     field[r][c] = saved[r + di][c + dj] where (r - halfInt)^2 + (c - halfInt)^2 <= pupilRadius^2
//     (integer d^2; on the circle is inside) and the shifted index lies in the grid, else 0;
//     pupilTransform2D; II = (Re^2 + II) + Im^2.
//   II /= 13 (a true division).
// A shift that is not finite or does not fit a 32-bit integer gives that point an all-zero field.
// Afterwards FieldRe/FieldIm hold the image-plane field of the last point, (2, 0).
void imagePartiallyCoherent();

}  // namespace aerial
