// aerial layout: what a GDSII file holds (cells, layers, extents) and a drawing of the polygons of
// one cell inside a window.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "aerial/command.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/glp_reader.hpp"
#include "physical/layout/geometry.hpp"
#include "study/image_io/layout_input.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/layout_plots.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// Option values as typed, written by CLI11 and turned into typed values in runLayout. An empty
// string means the option was not given; runLayout picks the default there.
struct LayoutOptions {
    std::string file;
    std::string cell;
    std::string layer;
    std::string window;
    std::string output;
    std::string size = "800x700";
    bool listOnly = false;
};

std::string number(double value) {
    // "%.10g" keeps up to ten significant digits and drops trailing zeros, so 1000.0 prints as
    // 1000 and 0.25 as 0.25. The longest result, such as -1.234567891e-308, has 17 characters and
    // fits the buffer.
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string layerName(layout::LayerKey key) {
    return std::to_string(key.layer) + "/" + std::to_string(key.datatype);
}

std::string extentText(const layout::Rect& box) {
    return "x " + number(box.x1) + " .. " + number(box.x2) + ", y " + number(box.y1) + " .. " +
           number(box.y2) + " nm";
}

// "x1,y1,x2,y2" in nm.
layout::Rect parseWindow(const std::string& text) {
    std::vector<double> v;
    std::stringstream in(text);
    std::string part;
    // An empty part, as in "1,,3,4", makes stod throw and so fails like any other text that is not
    // a number.
    while (std::getline(in, part, ',')) {
        std::size_t used = 0;
        double value = 0.0;
        try {
            value = std::stod(part, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // stod stops at the first character it cannot use, so the rest of the part has to be
        // blank: "10 " passes, while "10nm" leaves used at 2 and is refused at the n. The finite
        // test is needed because stod also accepts "inf" and "nan".
        if (used == 0 || part.find_first_not_of(" \t", used) != std::string::npos ||
            !std::isfinite(value)) {
            throw CommandFailure("layout: --window: \"" + text + "\" is not x1,y1,x2,y2 in nm", kExitUsage);
        }
        v.push_back(value);
    }
    if (v.size() != 4) {
        throw CommandFailure("layout: --window: \"" + text + "\" is not x1,y1,x2,y2 in nm", kExitUsage);
    }
    // The text alternates x and y, but Rect takes both x values first, then both y values. Taking
    // min and max lets the corners come in either order: "100,50,0,0" becomes x 0 .. 100, y 0 ..
    // 50.
    const layout::Rect r{std::min(v[0], v[2]), std::max(v[0], v[2]), std::min(v[1], v[3]),
                         std::max(v[1], v[3])};
    if (r.empty()) {
        throw CommandFailure("layout: --window: \"" + text + "\" has no area", kExitUsage);
    }
    return r;
}

int runLayout(const LayoutOptions& o) {
    // Layer, size and window are checked before the file is touched, so a mistyped option fails
    // without waiting for a large layout to be read.
    std::optional<layout::LayerKey> only;
    if (!o.layer.empty()) {
        try {
            only = layout::parseLayerKey(o.layer);
        } catch (const std::invalid_argument& e) {
            throw CommandFailure(std::string("layout: --layer: ") + e.what(), kExitUsage);
        }
    }
    PlotTarget target;
    try {
        parseImageSize(o.size, target.width, target.height);
    } catch (const PlotError& e) {
        throw CommandFailure(std::string("layout: ") + e.what(), kExitUsage);
    }
    std::optional<layout::Rect> window;
    if (!o.window.empty()) {
        window = parseWindow(o.window);
    }

    if (const auto problem = inputFileProblem(o.file, "a layout")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    layout::GdsLibrary library;
    std::string cell;
    std::vector<layout::FlatPolygon> flat;
    // Reading, choosing the cell and flattening share one handler, so a failure in any of them is
    // reported with the file's name. From here on cell holds the resolved name, which may differ
    // from the empty o.cell.
    try {
        library = readLayoutInput(o.file);
        cell = layout::resolveCell(library, o.cell);
        flat = layout::flattenCell(library, cell);
    } catch (const layout::GdsError& e) {
        throw CommandFailure(o.file + ": " + e.what(), kExitUsage);  // malformed, or no such cell
    }

    // The listing is collected here and printed separately at the exits below, so a new exit has
    // to print out itself if the user is to see it.
    std::ostringstream out;
    out << o.file << ": library " << (library.name.empty() ? "(unnamed)" : library.name)
        << ", database unit " << number(library.nanometersPerDatabaseUnit()) << " nm\n";
    const std::vector<std::string> tops = layout::topCells(library);
    out << "cells (" << library.cells.size() << "):\n";
    for (const auto& [name, c] : library.cells) {
        const bool top = std::find(tops.begin(), tops.end(), name) != tops.end();
        out << "  " << name << (top ? " (top)" : "") << ": " << c.boundaries.size()
            << " polygons, " << c.paths.size() << " paths, " << c.references.size()
            << " references\n";
    }
    // Layers come from the flattened polygons of the chosen cell, not from the whole library. The
    // set gives each key once, in sorted order.
    const std::set<layout::LayerKey> layers = layout::layersOf(flat);
    out << "layers of " << cell << ", flattened (" << layers.size() << "):\n";
    for (const layout::LayerKey& key : layers) {
        const std::vector<layout::Polygon> polygons = layout::outlinesOn(flat, key);
        out << "  " << layerName(key) << ": " << polygons.size() << " polygons, "
            << extentText(layout::boundingBox(polygons)) << "\n";
    }
    // The listing goes out before the failure, so the user can see which layers the cell does
    // have.
    if (only && layers.count(*only) == 0) {
        std::cout << out.str() << std::flush;
        throw CommandFailure(o.file + ": cell " + cell + " has nothing on layer " +
                                 layerName(*only) + ": nothing drawn",
                             kExitUsage);
    }

    // The drawing: the chosen layer (or all), cut to the window.
    std::vector<layout::Polygon> everything;
    // These outlines serve only to find the default frame; the loop below fetches them again,
    // layer by layer, for clipping.
    for (const layout::FlatPolygon& p : flat) {
        if (!only || p.layer == *only) {
            everything.push_back(p.outline);
        }
    }
    const layout::Rect frame = window ? *window : layout::boundingBox(everything);
    std::vector<PolygonLayer> drawn;
    std::size_t inside = 0;
    std::size_t cut = 0;
    for (const layout::LayerKey& key : layers) {
        if (only && key != *only) {
            continue;
        }
        PolygonLayer layer{layerName(key), {}};
        for (const layout::Polygon& p : layout::outlinesOn(flat, key)) {
            layout::Polygon clipped = layout::clipToRect(p, frame);
            if (clipped.empty()) {
                continue;
            }
            const layout::Rect box = layout::boundingBox(p);
            // The test uses the box of the unclipped polygon, as the clipped one no longer shows
            // what was lost. With a frame of x 0 .. 100, a box of x 90 .. 120 counts as cut, while
            // one ending exactly at 100 does not.
            cut += box.x1 < frame.x1 || box.x2 > frame.x2 || box.y1 < frame.y1 || box.y2 > frame.y2
                       ? 1 : 0;
            ++inside;
            layer.polygons.push_back(std::move(clipped));
        }
        // A layer is added even when none of its polygons reach the window, so drawn has an entry
        // for each selected layer.
        drawn.push_back(std::move(layer));
    }
    out << "window " << extentText(frame) << ": " << inside << " polygons (" << cut
        << " cut by the window)\n";
    // parseWindow refuses a window without area, so an empty frame can only come from the extent
    // of the polygons themselves. That is no error: the listing is the whole result.
    if (o.listOnly || frame.empty()) {
        std::cout << out.str() << std::flush;
        return kExitSuccess;
    }
    // By default in the working directory: a layout often sits where one should not write.
    target.path =
        o.output.empty() ? fs::path(o.file).stem().string() + "-" + cell + ".png" : o.output;
    // The format follows from the output name, so a name it cannot be derived from is a usage
    // error, found before gnuplot starts. The default for chips/a.gds and cell TOP is a-TOP.png.
    try {
        target.format = imageFormatFor(target.path);
    } catch (const PlotError& e) {
        throw CommandFailure(std::string("layout: ") + e.what(), kExitUsage);
    }
    // The same exception type here means that drawing failed, hence the output status instead of
    // the usage one. The listing is still valid and is printed first.
    try {
        LayoutPlotOptions plot;
        plot.title = fs::path(o.file).filename().string() + ", cell " + cell;
        plot.subtitle = (only ? "layer " + layerName(*only) : std::string("all layers")) +
                        ", window " + extentText(frame);
        plot.window = frame;
        runGnuplot(target, layoutScript(drawn, plot));
    } catch (const PlotError& e) {
        std::cout << out.str() << std::flush;
        throw CommandFailure(std::string("layout: ") + e.what(), kExitOutput);
    }
    out << "drawn to " << target.path << "\n";
    std::cout << out.str() << std::flush;
    return kExitSuccess;
}

}  // namespace

// CLI11 keeps references to the option fields and fills them during parsing, after this function
// has returned. The fields therefore live on the heap, and the returned callback shares their
// ownership; a local LayoutOptions would leave those references dangling.
Command addLayoutCommand(CLI::App& app) {
    auto options = std::make_shared<LayoutOptions>();
    CLI::App* cmd = app.add_subcommand(
        "layout",
        "List the cells, layers and extents of a GDSII file and draw the polygons of one cell\n"
        "(its hierarchy flattened) inside a window.");
    cmd->add_option("file", options->file, "the layout: GDSII, a .glp clip or OASIS (through KLayout)")->required();
    cmd->add_option("--cell", options->cell, "the cell (default: the single top cell)");
    cmd->add_option("--layer", options->layer, "draw only LAYER/DATATYPE, e.g. 1/0");
    cmd->add_option("--window", options->window,
                    "x1,y1,x2,y2 in nm: the part drawn, polygons cut to it (default: the\n"
                    "extent of what is drawn)");
    cmd->add_option("-o,--output", options->output,
                    "the drawing, .png or .svg (default: STEM-CELL.png in the working directory,\n"
                    "STEM the file's name without .gds)");
    // The default shown in the help is read from the field's current value, so changing the
    // initialiser in LayoutOptions changes both.
    cmd->add_option("--size", options->size, "image size WIDTHxHEIGHT")->capture_default_str();
    cmd->add_flag("--list", options->listOnly, "list only, draw nothing");
    cmd->footer(
        "Coordinates are in nm (the library's database unit applied). Polygons include paths,\n"
        "turned into outlines (mitred joins; round ends as 32 straight pieces per half circle).\n"
        "A malformed file is reported with the byte offset and the record where reading\n"
        "stopped (status 2, nothing drawn).\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options] { return runLayout(*options); }};
}

}  // namespace aerial::tools
