// The closed-form spectrum of the mask's rectangles under tilted plane-wave illumination.
#pragma once

namespace aerial {

// Overwrites the N x N block of FieldRe/FieldIm with
//   F[r][c] = sum over rectangles p, in list order, of t_p * Gx_p(r) * Gy_p(c),
// t = transRe + i transIm, Gx(r) = Sx[r] + i Cx[r] = (1/N) * integral over x1..x2 of
// exp(-i 2 pi u x / N) dx with u = (r - halfInt) + Fx, Fx = ((pitch * tiltX) * N) / wavelength
// (and likewise Gy over y1..y2 with Fy = ((tiltY * pitch) * N) / wavelength). With
// a = (2 pi) * (n + Fx):  Sx = (sin((x2 * a) / N) - sin((x1 * a) / N)) / a,
//                         Cx = (cos((x2 * a) / N) - cos((x1 * a) / N)) / a.
// The centre index n = 0 takes the zero-frequency limit Sx = (x2 - x1) / N, Cx = 0 whatever the
// tilt; so does any index whose shifted frequency is exactly zero (a tilt landing on a grid
// frequency), where the formula would be 0/0. Each element accumulates
//   Re = (Re + A * transRe) - B * transIm,  Im = (Im + B * transRe) + A * transIm,
// A = Sx Sy - Cx Cy, B = Sx Cy + Cx Sy. Reads the state's pi (kPi).
void computeMaskSpectrum();

}  // namespace aerial
