// Two-dimensional measurements of one contact hole (or island) in an intensity table: the area
// of the printed region, the diameter of the circle of that area, and the widths through its
// centroid along x and y. Pure computation, no I/O.
#pragma once

#include <optional>

#include "study/analysis/image_metrics.hpp"
#include "study/analysis/result_table_reader.hpp"

namespace aerial::tools {

// An image on an evenly spaced grid of any shape: row i at y[i], column j at x[j], values row by
// row.
struct ContactImage {
    std::vector<double> x, y, values;
    int width() const { return static_cast<int>(x.size()); }
    int height() const { return static_cast<int>(y.size()); }
    double value(int j, int i) const {
        return values[static_cast<std::size_t>(i) * x.size() + static_cast<std::size_t>(j)];
    }
};

// The N x N table as such an image (one axis for both).
ContactImage contactImageOf(const ResultTable& table);

struct ContactMetrics {
    EdgeMethod method = EdgeMethod::Linear;  // the interpolation used between samples
    std::string methodNote;                  // why exact was not used, when it was asked for
    FeatureTone tone = FeatureTone::Space;   // space: a bright hole; line: a dark island
    double threshold = 0.0;
    double area = 0.0;                // of the region on the printed side of the threshold
    double equivalentDiameter = 0.0;  // 2 sqrt(area / pi)
    double centroidX = 0.0;
    double centroidY = 0.0;
    double widthX = 0.0;  // through the centroid
    double widthY = 0.0;
    int subdivision = 0;  // fine samples per table sample, along each axis
    // Table samples of a bright hole's region above all eight neighbours: one for a contact,
    // more where it has joined a neighbour or a printing background (0 for a dark island).
    int peaks = 0;
    bool merged() const { return peaks > 1; }
};

// "the printed region holds 3 maxima of the image: the contact has joined ..."
std::string contactMergedMessage(const ContactMetrics& m);

// The region on the same side of `threshold` as the sample nearest (x, y), connected to it,
// measured on a grid `subdivision` times finer than the table's: the trigonometric interpolant
// of the table (EdgeMethod::Exact, the band-limited image itself when its band fits; the pupil
// radius, when known, decides as for profiles) or bilinear interpolation. Throws MetricsError
// when the point is not of the wanted tone, or the region reaches the grid's edge.
ContactMetrics measureContact(const ContactImage& image, double threshold, double x, double y,
                              std::optional<FeatureTone> wanted, EdgeMethod method,
                              std::optional<double> pupilRadius, int subdivision = 16);
ContactMetrics measureContact(const ResultTable& table, double threshold, double x, double y,
                              std::optional<FeatureTone> wanted, EdgeMethod method,
                              std::optional<double> pupilRadius, int subdivision = 16);

}  // namespace aerial::tools
