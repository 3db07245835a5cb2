// The process window of a focus × dose sweep (summary.csv of a sweep) and the MEEF of a sweep of
// the mask's feature size: the study behind `aerial window` and Python's `aerial.window`. A
// front end parses its options into a WindowRequest, calls studyWindow or studyMeef, and shows
// the report (text, JSON) and the plots.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/json/json.hpp"
#include "study/analysis/process_window.hpp"
#include "study/analysis/sweep_summary.hpp"

namespace aerial::tools {

// Why a window study stopped: a request or summary it cannot use (Usage), a summary file that
// cannot be read (File), a plot that cannot be written (Output).
class WindowFailure : public std::runtime_error {
  public:
    enum Kind { Usage, File, Output };
    WindowFailure(const std::string& what, Kind kind) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

struct WindowRequest {
    std::string summary;          // the summary's name, in messages and reports
    std::optional<double> target;  // the CD to print
    std::string tolerance = "10%";  // allowed CD error, percent of the target ("10%", "10")
    std::optional<std::string> el;  // EL for the DOF, percent; none: 5 % (or the DOF alone)
    std::optional<double> dof;     // DOF for the EL
    std::string focusColumn;       // empty: the summary's focus axis
    std::string doseColumn;        // empty: the summary's dose axis
    std::string cdColumn = "cd";
    int fitDegree = 0;             // 0: straight lines between sampled foci; else 1..6
};

// The text of a sweep summary file, opened the guarded way; throws WindowFailure (File).
std::string readSummaryText(const std::string& path);

// A summary's text parsed; throws WindowFailure (Usage) naming `name` and the line.
SweepSummary parseSummary(const std::string& text, const std::string& name);

struct WindowStudy {
    WindowRequest request;
    std::string focusName;
    std::string doseName;
    double tolerance = 0.10;  // fractions
    double latitude = 0.05;
    std::optional<ProcessWindow> window;
    std::optional<Window> atEl;
    std::optional<Window> atDof;
    double bestFocus = 0.0;   // the centre of the reference window (NaN without one)
    double doseToSize = 0.0;  // at best focus
    double maxLatitude = 0.0;  // the largest EL at one focus
    const FocusExposureMatrix& matrix() const { return window->matrix(); }
};

// The window of the summary. Throws WindowFailure (Usage) for a request or summary it cannot use.
WindowStudy studyWindow(const SweepSummary& summary, const WindowRequest& request);

// The report of `window --json` (one object) and of `window` (lines of text).
json::Json windowJson(const WindowStudy& study);
std::string windowText(const WindowStudy& study);

// window.png (the exposure-defocus window) and bossung.png in `directory` (created); returns
// their paths. Throws WindowFailure (Output).
std::vector<std::string> plotWindow(const WindowStudy& study, const std::string& directory);

// One MEEF per combination of the other swept columns.
struct MeefGroup {
    std::vector<std::pair<std::string, std::string>> where;  // the other columns' values
    std::size_t points = 0;
    double meef = 0.0;
};

struct MeefStudy {
    std::string summary;
    std::string maskColumn;
    std::string cdColumn;
    bool perEdge = false;  // a bias column: the feature changes by twice it
    std::vector<MeefGroup> groups;
};

// The slope of the CD against the mask column, by least squares; half of it for a column named
// ...bias (a bias on every side grows the feature by twice it). Throws WindowFailure (Usage).
MeefStudy studyMeef(const SweepSummary& summary, const std::string& summaryName,
                    const std::string& maskColumn, const std::string& cdColumn);

json::Json meefJson(const MeefStudy& study);
std::string meefText(const MeefStudy& study);

}  // namespace aerial::tools
