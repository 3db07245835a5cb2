// The scene file: TOML with the tables [optics], [source], [mask] (with [[mask.rect]],
// [[mask.lines]], [[mask.holes]]) and [image]. The reader does no physics: it checks names,
// types and ranges and builds a Scene. Every error names the file, the line and the key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "physical/imaging/scene.hpp"

namespace aerial::imaging {

class SceneError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The scene file itself cannot be read (missing, a FIFO, a device, a directory, too large): a
// SceneError that a front end may also name a file problem (Python's FileError).
class SceneFileError : public SceneError {
  public:
    using SceneError::SceneError;
};

struct SceneFile {
    Scene scene;
    std::vector<std::string> warnings;  // overlapping features, te/tm at the source centre, ...
};

// One `--set key=value`: a dotted key ("optics.na", "source.shape", "mask.rect.0.t") and a TOML
// value ("1.35", "\"annular\"", "[1, 0]"); a value that is not TOML is taken as a string.
struct SceneOverride {
    std::string key;
    std::string value;
};

// "optics.na=1.35" -> {"optics.na", "1.35"}. Throws SceneError without '='.
SceneOverride parseOverride(const std::string& text);

// Parses scene text. `name` is used in messages ("NAME:LINE: key: problem") and `baseDirectory`
// resolves a relative source map file. Overrides are applied before the checks. Throws SceneError.
SceneFile parseScene(const std::string& text, const std::string& name,
                     const std::string& baseDirectory = ".",
                     const std::vector<SceneOverride>& overrides = {});

// One typed value set on a scene: a dotted key as for SceneOverride and a number, an integer, a
// flag or a text (what the TOML value would have been).
struct SceneValue {
    std::string key;
    std::variant<std::int64_t, double, bool, std::string> value;
};

struct LayoutMemo;

// A scene file parsed once, from which scenes with typed values set are built without reading
// the text again. A layout that [mask.gds] names is read and flattened once for all the scenes
// built that share its file, cell, layer, window and bias. Safe to use from several threads.
class SceneSource {
  public:
    // The text with the `common` overrides (--set) applied. Throws SceneError (syntax, key).
    SceneSource(const std::string& text, const std::string& name,
                const std::string& baseDirectory = ".",
                const std::vector<SceneOverride>& common = {});
    ~SceneSource();
    SceneSource(SceneSource&&) noexcept;
    SceneSource& operator=(SceneSource&&) noexcept;

    // The scene with `values` set after the common overrides, checked as parseScene checks it
    // (a value's error names it as given by --set). Throws SceneError.
    SceneFile scene(const std::vector<SceneValue>& values = {}) const;
    // Layouts read so far (each distinct piece once).
    std::size_t layoutReads() const;
    const std::string& name() const;

    // The parsed document, its name, base directory and the keys set on it (see
    // scene_document.hpp for a source over a document built in memory).
    struct State;
    explicit SceneSource(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> state_;
};

// The bytes of a scene file through the one guarded open (regular files of at most 16 MiB; a FIFO
// or device refused at once). Throws SceneFileError naming the file and the problem.
std::string readSceneText(const std::string& path);

// Reads and parses a file. Throws SceneError.
// The distance, in lambda / NA, over which a feature's image reaches its surroundings closely
// enough to matter for CD: at 10 lambda / NA an isolated line's periodic copies still move its
// image by about 1e-3 of the clear field (the wrap error falls slowly, about as 1 / window).
inline constexpr double kOpticalAmbit = 10.0;

// A warning when a mask drawn as a clip (rect or gds features: lines and holes fill the period
// and mean it) has a window smaller than the optical ambit, with the figures.
std::optional<std::string> windowWrapWarning(const Scene& scene);

SceneFile readScene(const std::string& path, const std::vector<SceneOverride>& overrides = {});

// The scene as a scene file that parseScene reads back to the same Scene (numbers in shortest
// round-trip form). Rectangles with x2 < x1 or y2 < y1 (a negated contribution, as the engine
// allows) are written with their edges in order and the contribution's sign folded into t;
// rectangles without area are left out. [resist] (either model, every parameter) and [stack] are
// written; a pixel source names its map file by the absolute path it was read from. Features of
// other kinds than rect, lines and holes (a layout's, a picture's) are written as comments.
// `header` lines are written first as comments.
std::string formatScene(const Scene& scene, const std::vector<std::string>& header = {});

// Names in the file for an enum value: "scalar", "x", ..., "conventional", ....
const char* polarizationName(Polarization p);
const char* sourceShapeName(SourceShape s);

}  // namespace aerial::imaging
