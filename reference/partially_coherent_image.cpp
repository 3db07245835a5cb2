/*
 * Forms the image by summing over source points: each point shifts the spectrum, the pupil cuts
 * it, a 2D transform turns it into a field, and the squared magnitude is added to the output. The
 * mean is taken at the end.
 */
#include <memory>

#include "reference/optics.hpp"

#include "base/parallel/interruption.hpp"

namespace aerial::reference {

void imagePartiallyCoherent(const OpticalParams& p, const Spectrum& spectrum, Intensity& out) {
    const int n = p.gridSize;
    const int half = halfInt(n);
    const double radius = pupilRadius(p);
    auto field = std::make_unique<Spectrum>();
    FieldGrid& fieldRe = field->re;
    FieldGrid& fieldIm = field->im;

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            out.values[r][c] = 0.0;
        }
    }

    int sourceCount = 0;
    for (const SourcePoint point : kSourcePoints) {
        // A caller that can be interrupted (Ctrl-C in Python) stops here; no value is touched.
        interruptionPoint();
        ++sourceCount;
        int di = 0;
        int dj = 0;
        const bool shiftIValid = roundedShift(sourceShift(point.i, p), di);
        const bool shiftJValid = roundedShift(sourceShift(point.j, p), dj);
        const bool shiftValid = shiftIValid && shiftJValid;

        // The transform works in place, so the grids still hold the previous point's image and
        // must be cleared.
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                fieldRe[r][c] = 0.0;
                fieldIm[r][c] = 0.0;
            }
        }
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                const int d2 = (r - half) * (r - half) + (c - half) * (c - half);
                // The pupil stays centred while the spectrum moves under it. Its rim counts: with
                // radius 3, offset (3,0) passes with 9, (3,1) fails with 10. The insideGrid tests
                // keep r + di and c + dj within the spectrum.
                if (shiftValid && radius * radius >= static_cast<double>(d2) &&
                    insideGrid(r, di, n) && insideGrid(c, dj, n)) {
                    fieldRe[r][c] = spectrum.re[r + di][c + dj];
                    fieldIm[r][c] = spectrum.im[r + di][c + dj];
                }
            }
        }

        pupilTransform2D(p, fieldRe, fieldIm);

        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                const double re = fieldRe[r][c];
                const double im = fieldIm[r][c];
                // The grouping of this sum affects the rounding, and so the last bits of the
                // image.
                out.values[r][c] = (re * re + out.values[r][c]) + im * im;
            }
        }
    }

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            out.values[r][c] = out.values[r][c] / static_cast<double>(sourceCount);
        }
    }
}

}  // namespace aerial::reference
