/*
 * Owns the input, result and workspaces of one simulation run and applies the engine's stages to
 * them. The stages hand data on through these shared objects: computeSpectrum fills the spectrum
 * from the input, computeImage turns the spectrum into the intensity, and table renders parameters
 * and result. No stage calls the one before it, so a test runs them in that order or fills the
 * spectrum itself.
 */
#include "support/run_data.hpp"

#include <cstring>
#include <stdexcept>

namespace aerial::testing {

namespace {

template <class T>
std::unique_ptr<T> zeroed() {
    std::unique_ptr<T> value(new T);
    // Overwrites what the constructor set, so T must be a type for which all-zero bytes are a
    // valid value.
    std::memset(static_cast<void*>(value.get()), 0, sizeof(T));
    return value;
}

}  // namespace

// Members are initialised in declaration order: the storage must come before the references into
// it, and `input` and `result` before the references to their parts.
RunData::RunData(int lanes)
    : inputStorage_(zeroed<RunInput>()),
      resultStorage_(zeroed<RunResult>()),
      workStorage_(Workspace::create(lanes)),
      pupilStorage_(PupilWorkspace::create()),
      input(*inputStorage_),
      params(input.params),
      rects(input.rects),
      result(*resultStorage_),
      spectrum(result.spectrum),
      image(result.intensity.values),
      work(*workStorage_),
      pupil(*pupilStorage_) {}

void RunData::computeSpectrum(ThreadPool* pool) {
    computeMaskSpectrum(input, *work.spectrum, spectrum, pool);
}

void RunData::computeImage(ThreadPool* pool) {
    imagePartiallyCoherent(params, spectrum, *work.imaging, result.intensity, pool);
}

void RunData::transform2D() {
    pupilTransform2D(params, spectrum.re, spectrum.im, pupil);
}

void RunData::fillGrids(double value) {
    for (FieldGrid* grid : {&spectrum.re, &spectrum.im, &image}) {
        for (FieldRow& row : *grid) {
            row.fill(value);
        }
    }
}

std::string RunData::table(const ResultTableLayout& layout) const {
    return renderResultTable(layout, params, result);
}

std::string RunData::writeTable(const ResultTableLayout& layout,
                                const std::string& directory) const {
    const std::string path = directory + "/" + layout.fileName;
    if (!writeTableFile(path, table(layout))) {
        throw std::runtime_error(path + ": cannot write the table");
    }
    return path;
}

}  // namespace aerial::testing
