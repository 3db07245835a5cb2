/*
 * Turns a source description into a list of weighted points, each with its pupil position, spatial
 * frequency and direction cosines. sourcePoints checks the fields its shape uses; discs, rings and
 * poles are then cut into cells by addSector, while a pixel map gives one point per lit pixel.
 * Weights start as cell areas or pixel values and are scaled to a sum of 1 at the end, so only
 * their ratios matter before that. Input that fails a check throws std::invalid_argument and no
 * list is returned.
 */
#include "imaging/source.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace aerial::imaging {

namespace {

constexpr double kDegree = kPi / 180.0;

void addPoint(std::vector<SourcePoint>& points, double sx, double sy, double weight,
              const Optics& optics) {
    SourcePoint p;
    p.sigma = {sx, sy};
    p.frequency = {sx * optics.na / optics.wavelength, sy * optics.na / optics.wavelength};
    p.direction = directionCosines(p.frequency[0], p.frequency[1], optics);
    p.weight = weight;
    points.push_back(p);
}

// Ring cells of [r1, r2] x [phi1, phi1 + span] in equal radial steps dr ~ 1 / sampling.
// `fullRing` asks for a multiple of 4 angular cells.
void addSector(std::vector<SourcePoint>& points, double rIn, double rOut, double phi1,
               double span, bool fullRing, int sampling, const Optics& optics) {
    // The 1e-9 stops a product that rounding lifts just above 3 from making a fourth ring. A width
    // of 0.25 at sampling 10 gives 2.5, so 3 rings, and even the thinnest sector keeps one.
    const int rings = std::max(1, static_cast<int>(std::ceil((rOut - rIn) * sampling - 1e-9)));
    const double dr = (rOut - rIn) / rings;
    for (int i = 0; i < rings; ++i) {
        const double r1 = rIn + dr * i;
        // The last ring ends exactly at rOut, free of rounding in dr * rings.
        const double r2 = (i + 1 == rings) ? rOut : rIn + dr * (i + 1);
        // This radius splits the ring into two equal areas: r1 = 0 and r2 = 1 give about 0.707,
        // not 0.5.
        const double radius = std::sqrt(0.5 * (r1 * r1 + r2 * r2));
        // Mean arc length in units of dr, so that cells come out about as long as they are wide.
        const double arc = span * 0.5 * (r1 + r2) / dr;
        int cells = std::max(1, static_cast<int>(std::lround(arc)));
        if (fullRing) {
            // A multiple of 4 maps the ring's points onto themselves under a quarter turn. A disc
            // of one ring has arc = pi, and lround(0.785) = 1 gives 4 cells.
            cells = std::max(4, 4 * static_cast<int>(std::lround(arc / 4.0)));
        }
        // The cells of a ring share its exact area, so rounding the cell count does not change the
        // ring's total weight.
        const double area = 0.5 * (r2 * r2 - r1 * r1) * span / cells;
        for (int c = 0; c < cells; ++c) {
            const double phi = phi1 + span * (c + 0.5) / cells;
            addPoint(points, radius * std::cos(phi), radius * std::sin(phi), area, optics);
        }
    }
}

void requireRadii(double in, double out) {
    // The negated comparisons also reject NaN, which would pass plain < and <= tests.
    if (!(in >= 0.0) || !(out > in)) {
        throw std::invalid_argument("source: sigma_in " + std::to_string(in) +
                                    " and sigma_out " + std::to_string(out) +
                                    " leave no area (0 <= sigma_in < sigma_out)");
    }
}

}  // namespace

std::array<double, 3> directionCosines(double fx, double fy, const Optics& optics) {
    const double alpha = optics.wavelength * fx / optics.immersionIndex;
    const double beta = optics.wavelength * fy / optics.immersionIndex;
    const double g2 = 1.0 - alpha * alpha - beta * beta;
    // Beyond the unit circle the third cosine becomes 0 instead of NaN. Inside it the vector has
    // length 1: alpha 0.6 and beta 0 give 0.8.
    return {alpha, beta, g2 > 0.0 ? std::sqrt(g2) : 0.0};
}

std::vector<SourcePoint> sourcePoints(const SourceSpec& source, const Optics& optics) {
    const int sampling = source.sampling > 0 ? source.sampling : kDefaultSourceSampling;
    std::vector<SourcePoint> points;
    switch (source.shape) {
        case SourceShape::Conventional:
            if (!(source.sigma >= 0.0)) {
                throw std::invalid_argument("source: sigma must be >= 0");
            }
            // A zero radius is a single on-axis point; addSector would get dr = 0 and divide by
            // it.
            if (source.sigma == 0.0) {
                addPoint(points, 0.0, 0.0, 1.0, optics);
            } else {
                addSector(points, 0.0, source.sigma, 0.0, 2.0 * kPi, true, sampling, optics);
            }
            break;
        case SourceShape::Annular:
            requireRadii(source.sigmaIn, source.sigmaOut);
            addSector(points, source.sigmaIn, source.sigmaOut, 0.0, 2.0 * kPi, true, sampling,
                      optics);
            break;
        case SourceShape::Dipole:
        case SourceShape::Quadrupole:
        case SourceShape::Quasar: {
            requireRadii(source.sigmaIn, source.sigmaOut);
            const int poles = source.shape == SourceShape::Dipole ? 2 : 4;
            // 180 degrees for two poles, 90 for four: at the limit neighbouring sectors touch
            // without overlapping.
            const double limit = 360.0 / poles;
            if (!(source.openingAngle > 0.0) || source.openingAngle > limit) {
                throw std::invalid_argument("source: opening_angle must be in (0, " +
                                            std::to_string(static_cast<int>(limit)) + "] degrees");
            }
            // Pole centres start at 45 degrees for Quasar and at 0 for the others, before rotation
            // is added.
            const double first = source.shape == SourceShape::Quasar ? 45.0 : 0.0;
            const double span = source.openingAngle * kDegree;
            for (int p = 0; p < poles; ++p) {
                const double axis = (first + source.rotation + limit * p) * kDegree;
                addSector(points, source.sigmaIn, source.sigmaOut, axis - 0.5 * span, span, false,
                          sampling, optics);
            }
            break;
        }
        case SourceShape::Pixels: {
            const SourceMap& map = source.map;
            // The signs are tested first, since a negative count cast to size_t would become huge.
            if (map.rows <= 0 || map.columns <= 0 ||
                map.values.size() != static_cast<std::size_t>(map.rows) *
                                         static_cast<std::size_t>(map.columns)) {
                throw std::invalid_argument("source: the pixel map is empty or not rectangular");
            }
            for (int r = 0; r < map.rows; ++r) {
                for (int c = 0; c < map.columns; ++c) {
                    const double v = map.values[static_cast<std::size_t>(r) *
                                                    static_cast<std::size_t>(map.columns) +
                                                static_cast<std::size_t>(c)];
                    if (!(v >= 0.0) || !std::isfinite(v)) {
                        throw std::invalid_argument("source: pixel map value " +
                                                    std::to_string(v) + " is not >= 0");
                    }
                    if (v > 0.0) {
                        // Pixel centres spread over [-1, 1]: 4 columns give -0.75, -0.25, 0.25 and
                        // 0.75. Row 0 has the lowest sy.
                        addPoint(points, -1.0 + (c + 0.5) * 2.0 / map.columns,
                                 -1.0 + (r + 0.5) * 2.0 / map.rows, v, optics);
                    }
                }
            }
            break;
        }
    }
    double total = 0.0;
    for (const SourcePoint& p : points) {
        total += p.weight;
    }
    // A map of zeros adds no point and ends here, which also keeps the division below from a zero
    // total.
    if (points.empty() || !(total > 0.0)) {
        throw std::invalid_argument("source: the source is empty (no point carries power)");
    }
    for (SourcePoint& p : points) {
        p.weight /= total;
    }
    return points;
}

}  // namespace aerial::imaging
