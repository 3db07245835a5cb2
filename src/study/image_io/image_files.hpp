// The files of `aerial image`: the intensity as a NumPy array, the run's description as JSON and
// the intensity as a tab table in the layout of the engine's OUT_M.xls (so `aerial plot` and
// `aerial metrics` read it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/files/file_io.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"

namespace aerial::tools {

// NumPy .npy (format 1.0): little-endian float64, C order, shape (rows, columns).
std::string npyBytes(const std::vector<double>& values, int rows, int columns);
// The same with a leading axis of `planes` (depth slices): shape (planes, rows, columns).
std::string npyBytes(const std::vector<double>& values, int planes, int rows, int columns);

// Whether the image fits the result table: square, the same pixel along x and y and x0 = y0
// (the table has one axis for both). Else the reason.
std::string intensityTableProblem(const ImageGrid& grid);

// The table text: the engine's title line, the axis x0 + pixel * k, then line k (along y) holds
// the values of row k; every number as "%f", lines ending in CR LF.
std::string intensityTableText(const imaging::AerialImage& image);

struct ImageRunInfo {
    std::string scene;  // path of the scene file, or the input table it was made from
    int threads = 0;
    double totalSeconds = 0.0;
    std::vector<std::string> warnings;
    std::string method = "abbe";  // or "socs"
    // The resist images written beside image.json and their doses; none given: resist.npy at
    // the scene's dose, as `aerial image` writes it.
    std::vector<std::string> resistFiles;
    std::vector<double> resistDoses;
};

// image.json: x0, y0, pixel (x = x0 + pixel * column), nx, ny, the effective parameters, the
// source point count, the timings and the warnings; with a [resist], its model, parameters and
// the resist images written.
std::string imageJson(const imaging::Scene& scene, const imaging::AerialImage& image,
                      const ImageRunInfo& info);

// What `aerial image` wrote into DIR/image.json that measuring needs: the grid, whether it
// holds whole periods (so that the samples are one period of a periodic band-limited image),
// and the image's band.
struct WrittenImageGrid {
    int nx = 0;
    int ny = 0;
    double x0 = 0.0;
    double y0 = 0.0;
    double pixelX = 0.0;
    double pixelY = 0.0;
    bool periodic = false;
    // The highest spatial frequency of the intensity, 2 NA / lambda (cycles per nm): every
    // order the pupil passes lies within NA / lambda of the source point's frequency.
    double bandLimit = 0.0;
    // The resist's model ("gaussian", "car"; empty without one) and the resist images written
    // (file names in the directory of image.json).
    std::string resistModel;
    std::vector<std::string> resistFiles;
    // Whether the file named (its name in that directory) is a developed resist profile: the
    // chemically amplified resist's developed depth over the thickness, not band-limited.
    bool isDevelopedProfile(const std::string& fileName) const;
};

// Reads the grid from an image.json; nothing when there is no such file or it does not hold
// one (not written by `aerial image`, or damaged).
std::optional<WrittenImageGrid> readWrittenImageGrid(const std::string& path);

// Writes `bytes` to `path`, replacing it (a link there included) by a rename. Throws FileError
// naming the path.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace aerial::tools
