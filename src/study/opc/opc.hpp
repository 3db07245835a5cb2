// Model-based OPC of rectilinear polygon layouts: every edge cut into fragments, each fragment
// moved along its outward normal by its edge-placement error at the nominal corner until |EPE|
// stops improving.
//
// The mask: the polygons are openings (transmittance 1) on an opaque background, in a periodic
// window of nx × ny pixels (the kernels' period); their orders are the exact transforms of the
// polygons (layout/polygon_spectrum), never a raster. The print is where I ≥ threshold.
// EPE of a fragment: the signed distance along its outward normal, from the drawn edge at the
// fragment's middle to the printed edge (I = threshold) nearest to it, found on the band-limited
// intensity between the samples (pixel_imager's intensityAt); > 0 when the print is too large
// there. Outside ±searchRange the EPE is ±searchRange.
// Step: bias ← bias − damping · EPE, each step at most maxStep, the bias within ±maxBias; a move
// that would make a width below minWidth or a space below minSpace (measured along the
// fragment's normal to the corrected outlines) is not made.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "physical/ilt/pixel_imager.hpp"
#include "physical/layout/geometry.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::opc {

struct OpcOptions {
    double fragmentLength = 60.0;  // nm, the longest fragment inside an edge
    double cornerLength = 30.0;    // nm, the fragments at each end of an edge
    double lineEndLength = 120.0;  // nm: an edge this short between two convex corners is one
                                   // line-end fragment
    double damping = 0.5;
    double maxStep = 5.0;     // nm per iteration
    double maxBias = 40.0;    // nm either way
    double minWidth = 20.0;   // nm, kept by every move
    double minSpace = 20.0;   // nm
    double searchRange = 60.0;  // nm along the normal for the printed edge
    double threshold = 0.225;
    double dose = 1.0;
    int iterations = 12;
    // Process-window weight w ∈ [0, 1]: with outer corners given, each fragment moves by
    // e = (1 − w) EPE_nominal + w · mean_c EPE_c over the outer corners, which centres the
    // process band on the drawn edge instead of the nominal print (0: nominal only).
    double processWindow = 0.0;
};

// A process corner beside the nominal one: its kernels (on the nominal's grid) and dose.
struct OpcCorner {
    const ilt::PixelImager* imager = nullptr;
    double dose = 1.0;
};

enum class FragmentKind { Edge, Corner, LineEnd };
const char* fragmentKindName(FragmentKind kind);

struct Fragment {
    std::size_t polygon = 0;
    std::size_t edge = 0;
    layout::Point a;       // on the drawn edge, in the layout's coordinates (nm)
    layout::Point b;
    layout::Point normal;  // outward, unit
    FragmentKind kind = FragmentKind::Edge;
    double bias = 0.0;       // nm along the normal
    double epeBefore = 0.0;  // nm, at the drawn layout
    double epe = 0.0;        // nm, at the corrected layout
};

struct OpcWindow {
    double x0 = 0.0;  // nm, the layout coordinates of pixel (0, 0)
    double y0 = 0.0;
    double pixel = 1.0;  // nm; the period is the imager's nx · pixel by ny · pixel
};

struct OpcIteration {
    // nm, max |EPE| over the fragments (with the process window: of the mixed error)
    double maxEpe = 0.0;
    double rmsEpe = 0.0;
    std::size_t moved = 0;   // fragments moved by this step
    std::size_t held = 0;    // moves not made for the width and space rules
};

struct OpcResult {
    std::vector<layout::Polygon> corrected;  // counter-clockwise, in the layout's coordinates
    std::vector<Fragment> fragments;
    std::vector<OpcIteration> history;  // the drawn layout first, then after each step
    double seconds = 0.0;
};

using OpcProgress = std::function<void(int iteration, const OpcIteration&)>;

// Throws std::invalid_argument naming the polygon when one is not rectilinear or has fewer than
// four corners, and for options out of range.
OpcResult correct(const std::vector<layout::Polygon>& drawn, const ilt::PixelImager& imager,
                  const OpcWindow& window, const OpcOptions& options, ThreadPool* pool,
                  const OpcProgress& progress = {});
// The same with the outer corners the process-window weight uses (fragments' `epe` stays the
// nominal corner's). Throws std::invalid_argument for a corner with no imager, another grid or a
// dose that is not positive.
OpcResult correct(const std::vector<layout::Polygon>& drawn, const ilt::PixelImager& imager,
                  const OpcWindow& window, const OpcOptions& options, ThreadPool* pool,
                  const OpcProgress& progress, std::span<const OpcCorner> outer);

// The errors of fragments on one image: the nominal EPE and what moves each fragment (the
// process-window mix; the nominal EPE without outer corners), nm.
struct FragmentErrors {
    std::vector<double> epe;
    std::vector<double> drive;
};

// The errors of `fragments` (of the drawn layout) where `outlines`, the corrected layout cut to
// what the window needs, print in the window.
FragmentErrors measureFragments(const std::vector<layout::Polygon>& outlines,
                                const std::vector<Fragment>& fragments,
                                const ilt::PixelImager& imager, const OpcWindow& window,
                                const OpcOptions& options, ThreadPool* pool,
                                std::span<const OpcCorner> outer = {});

// The iteration of correct() (steps, the width and space rules, the best iteration kept, the
// stop) with the errors measured by `measure(outlines, fragments)`, the outlines of the whole of
// `drawn` at the fragments' biases: correct() measures in one window, a tiled correction each
// fragment in its own tile, so that the iteration is the layout's and not a tile's.
using FragmentMeasure = std::function<FragmentErrors(const std::vector<layout::Polygon>& outlines,
                                                     const std::vector<Fragment>& fragments)>;
OpcResult correctWith(const std::vector<layout::Polygon>& drawn, const OpcOptions& options,
                      const FragmentMeasure& measure, const OpcProgress& progress = {});

// The fragments of the drawn polygons with no bias, and the outlines a set of biases makes:
// each fragment's segment moved along its normal, corners where the moved lines of two edges
// meet, a jog where two fragments of one edge differ.
std::vector<Fragment> fragmentPolygons(const std::vector<layout::Polygon>& drawn,
                                       const OpcOptions& options);
std::vector<layout::Polygon> correctedOutlines(const std::vector<layout::Polygon>& drawn,
                                               const std::vector<Fragment>& fragments);

// The CSV of every fragment: id, polygon, kind, middle x and y, normal, length, EPE before and
// after, bias.
std::string fragmentTable(const std::vector<Fragment>& fragments);

}  // namespace aerial::opc
