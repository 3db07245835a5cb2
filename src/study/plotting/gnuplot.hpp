// Running gnuplot on a generated script, and the pieces every script shares.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace aerial::tools {

class PlotError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ImageFormat { Png, Svg };

struct PlotTarget {
    std::string path;
    ImageFormat format = ImageFormat::Png;
    int width = 800;  // pixels (PNG) or SVG user units
    int height = 600;
};

// The format from the file name: ".png" or ".svg" (any case). Throws PlotError otherwise.
ImageFormat imageFormatFor(const std::string& path);

// Parses "WIDTHxHEIGHT" (e.g. "800x600"); throws PlotError.
void parseImageSize(const std::string& text, int& width, int& height);

// The program run as gnuplot: $AERIAL_GNUPLOT when set and not empty, else "gnuplot" on PATH.
std::string gnuplotProgram();

// A gnuplot string literal: double quotes, with \\, \" and \n escaped.
std::string gnuplotQuote(const std::string& text);

// Number text for a script: shortest round trip, never locale-dependent.
std::string gnuplotNumber(double value);

// "set encoding", "set terminal" and "set output" for the target: pngcairo or svg, at its size.
// `outputPath` is where gnuplot writes.
std::string terminalCommands(const PlotTarget& target, const std::string& outputPath);

// Runs the terminal commands for `target` and then `body` through gnuplot. gnuplot draws into a
// temporary file, which replaces target.path only when gnuplot succeeded, so a failed plot never
// spoils an earlier image. Its diagnostics are caught and the last one is reported. Throws
// PlotError with a one-line message (a missing program names AERIAL_GNUPLOT and gnuplot-nox).
// `files` are written beside the script, where gnuplot then runs, so the body names them by
// their bare names (a binary array reads far faster than the same numbers as text).
struct PlotFile {
    std::string name;
    std::string bytes;
};
void runGnuplot(const PlotTarget& target, const std::string& body,
                const std::vector<PlotFile>& files = {});

}  // namespace aerial::tools
