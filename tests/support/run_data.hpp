// The data of one run owned by a test: input, result and workspace, all zero at the start.
#pragma once

#include <memory>
#include <string>

#include "engine/control/run.hpp"
#include "engine/model/run_data.hpp"
#include "engine/optics/pupil_transform.hpp"
#include "engine/output/result_table.hpp"

namespace aerial::testing {

class RunData {
  public:
    // Workspace lanes for a pool of `lanes` threads.
    explicit RunData(int lanes = 1);
    RunData(const RunData&) = delete;
    RunData& operator=(const RunData&) = delete;

  private:
    std::unique_ptr<RunInput> inputStorage_;
    std::unique_ptr<RunResult> resultStorage_;
    std::unique_ptr<Workspace> workStorage_;
    std::unique_ptr<PupilWorkspace> pupilStorage_;

  public:
    RunInput& input;
    OpticalParams& params;
    MaskRectList& rects;
    RunResult& result;
    Spectrum& spectrum;
    FieldGrid& image;  // result.intensity.values
    Workspace& work;
    PupilWorkspace& pupil;  // for pupilTransform2D on its own

    // The stages on this data, with the engine's code.
    void computeSpectrum(ThreadPool* pool = nullptr);
    void computeImage(ThreadPool* pool = nullptr);
    void transform2D();  // pupilTransform2D of the spectrum grids in place

    // Every element of the spectrum and the image, including those outside any N x N block.
    void fillGrids(double value);

    // The table as the engine renders it from these parameters and results.
    std::string table(const ResultTableLayout& layout) const;
    // Writes the table into `directory` under its file name; returns the path.
    std::string writeTable(const ResultTableLayout& layout, const std::string& directory) const;
};

}  // namespace aerial::testing
