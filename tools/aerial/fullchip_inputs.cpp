/*
 * Turns option text and input files into the data a full-chip run starts from: a layer key, a
 * window rectangle, the flattened polygons of one layer, and process corners with their kernel
 * sets. Input that fails a check here becomes a CommandFailure with the usage exit status, its
 * text naming the option or file at fault. A corner refers to its kernel set by position in the
 * kernels list, so addCorners has to fill both lists in step.
 */
#include "aerial/fullchip_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "aerial/command.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/layout_input.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

layout::LayerKey layerOrFail(const std::string& text, const char* option) {
    try {
        return layout::parseLayerKey(text);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string(option) + " " + text + ": " + e.what(), kExitUsage);
    }
}

layout::Rect parseWindow(const std::string& text) {
    std::vector<double> v;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        try {
            // stod stops at the first character it cannot use, so "10nm" would pass as 10;
            // comparing the characters used with the item's length refuses it.
            std::size_t used = 0;
            v.push_back(std::stod(item, &used));
            if (used != item.size()) {
                throw std::invalid_argument(item);
            }
        } catch (const std::exception&) {
            std::string message = "--window " + text;
            message += ": \"" + item + "\" is not a number of nm";
            throw CommandFailure(message, kExitUsage);
        }
    }
    // The size test comes first because the others index v. Infinities pass stod and can satisfy
    // the < tests, hence the isfinite test as well.
    if (v.size() != 4 || !(v[0] < v[2]) || !(v[1] < v[3]) ||
        !std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
        throw CommandFailure("--window " + text + ": expected X1,Y1,X2,Y2 in nm with X1 < X2 and "
                             "Y1 < Y2",
                             kExitUsage);
    }
    // Rect takes both x bounds and then both y bounds, not two corner points: "0,10,200,50" gives
    // {0, 200, 10, 50}.
    return {v[0], v[2], v[1], v[3]};
}

// The drawn layer of the layout's cell, flattened (every cell and array below it).
std::vector<layout::Polygon> readLayer(const std::string& path, const std::string& layer,
                                       const std::string& cellName, std::string& cell) {
    if (const auto problem = inputFileProblem(path, "a layout")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    const layout::LayerKey key = layerOrFail(layer, "--layer");
    std::vector<layout::Polygon> drawn;
    try {
        const layout::GdsLibrary library = readLayoutInput(path);
        // The resolved name goes to the caller and into the message for an empty layer below,
        // where cellName may itself be empty.
        cell = layout::resolveCell(library, cellName);
        layout::FlattenOptions flatten;
        flatten.only = key;
        drawn = layout::outlinesOn(layout::flattenCell(library, cell, flatten), key);
    } catch (const layout::GdsError& e) {
        throw CommandFailure(path + ": " + e.what(), kExitUsage);
    }
    if (drawn.empty()) {
        throw CommandFailure(path + ": cell " + cell + " has nothing on layer " + layer,
                             kExitUsage);
    }
    return drawn;
}

// The corners: the contest's from a kernel folder, or nominal/max/min from the scene's optics
// (kernels for a period of twice the ambit, at focus and at focus + defocus).
void addCorners(const CornerRequest& o, int threads, fullchip::FullchipInputs& in,
                double* threshold) {
    // A kernel folder wins when both sources are filled in: the scene is then not read at all.
    if (!o.kernels.empty()) {
        const ContestProcess process = contestProcessOrFail(o.kernels, o.reading);
        if (threshold != nullptr) {
            *threshold = process.resist.threshold;
        }
        // Corners may share one kernel set, recognised by its address, so that it is stored once.
        // Corners with the sets A, A, B give the indices 0, 0, 1 and two stored sets. The indices
        // count from 0 within this call, so in.kernels must be empty on entry for them to match.
        std::vector<const hopkins::KernelSet*> seen;
        for (const ProcessCorner& c : process.corners) {
            const auto it = std::find(seen.begin(), seen.end(), c.kernels.get());
            int set = static_cast<int>(it - seen.begin());
            if (it == seen.end()) {
                seen.push_back(c.kernels.get());
                in.kernels.push_back(*c.kernels);
                set = static_cast<int>(seen.size()) - 1;
            }
            in.corners.push_back({c.name, set, c.dose});
        }
        in.source = o.kernels;
        return;
    }
    if (const auto problem = inputFileProblem(o.scene, "a scene file")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    const imaging::SceneFile file = readSceneOrFail(o.scene, o.overrides);
    socs::KernelOptions k = kernelOptions(o.socs, threads);
    k.progress = tccProgressBar(o.quiet);
    k.decomposing = decompositionNotice(o.quiet);
    // Zero or a negative ambit falls back to 1024 nm, which makes the period 2048 nm in x and y.
    const double ambit = o.ambit > 0.0 ? o.ambit : 1024.0;
    k.period = imaging::Period{2.0 * ambit, 2.0 * ambit};
    k.sourceForThisMask = false;
    try {
        in.kernels.push_back(socs::sceneKernels(file.scene, k).kept);
        // The shift is made on a copy and adds to the scene's own defocus: a scene at 10 nm with
        // the default 25 is imaged at 35 nm.
        imaging::Scene shifted = file.scene;
        shifted.optics.defocus += o.defocus;
        in.kernels.push_back(socs::sceneKernels(shifted, k).kept);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(o.scene + ": " + e.what(), kExitUsage);
    }
    // Nominal and max share the in-focus kernels at index 0 and differ in dose alone; min uses the
    // shifted set at index 1. This branch leaves threshold as the caller had it.
    in.corners = {{"nominal", 0, 1.0}, {"max", 0, 1.02}, {"min", 1, 0.98}};
    in.source = o.scene;
}

}  // namespace aerial::tools
