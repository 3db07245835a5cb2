/*
 * Exposes the parameter sweep and the process-window study to Python as two module functions. Each
 * copies its arguments into a request struct, runs the core with the interpreter lock released,
 * and hands back plain data: a dict for the sweep, a JSON string for the study. The outcome dict
 * is built only once the lock is held again, because it makes Python objects. Exceptions of the
 * core are translated at this boundary, so that Python sees a usage error as ValueError and a file
 * problem as FileProblem.
 */
#include "sweep_bindings.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_model.hpp"
#include "interruptible.hpp"
#include "io/json/json.hpp"
#include "physical/imaging/scene_document.hpp"
#include "physical/imaging/scene_file.hpp"
#include "scene_document.hpp"
#include "study/sweep/sweep_run.hpp"
#include "study/window/window_study.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

// The module says nothing while a sweep runs: the plan line, the warnings and the bar are the
// command's; what Python needs comes back in the outcome.
class SilentReporter final : public tools::SweepReporter {};

// Needs the interpreter lock, since each append and assignment creates Python objects. The keys
// are what Python code reads, so renaming one breaks its callers.
py::dict outcomeDict(const tools::SweepOutcome& outcome) {
    py::list rows;
    for (const tools::SweepRow& row : outcome.rows) {
        rows.append(py::make_tuple(row.fields, row.choice));
    }
    py::dict d;
    d["header"] = outcome.header;
    d["rows"] = rows;
    d["runs"] = outcome.runs;
    d["failed"] = outcome.failed;
    d["summary_path"] = outcome.summaryPath;
    d["method_note"] = outcome.methodNote;
    return d;
}

// The window study as the JSON text of `aerial window --json` (or of `--meef`), with the plots'
// paths when a directory is given.
std::string windowStudyJson(const std::string& path, const tools::WindowRequest& request,
                            const std::string& meef, const std::string& output) {
    // Runs without the interpreter lock, so nothing in this function may touch a Python object.
    // The path is passed to the parser as well as to the reader.
    const tools::SweepSummary s = tools::parseSummary(tools::readSummaryText(path), path);
    // A non-empty `meef` decides the report: the window study is skipped, `output` is ignored, and
    // of the request only the CD column is used.
    if (!meef.empty()) {
        return json::line(tools::meefJson(tools::studyMeef(s, path, meef, request.cdColumn)));
    }
    const tools::WindowStudy study = tools::studyWindow(s, request);
    json::Json report = tools::windowJson(study);
    if (!output.empty()) {
        report["plots"] = tools::plotWindow(study, output);
    }
    return json::line(report);
}

}  // namespace

void addSweepBindings(py::module_& m) {
    // Published for Python because `max_runs` has no default in the binding below: the caller has
    // to pass a limit itself.
    m.attr("SWEEP_MAX_RUNS") = tools::kDefaultMaxRuns;
    m.def(
        "run_sweep",
        [](const std::string& input, const std::string& text,
           const std::shared_ptr<SceneHandle>& scene, const std::vector<std::string>& params,
           const std::vector<std::string>& values, int jobs, const std::string& output,
           const std::string& cut, std::optional<double> threshold, const std::string& feature,
           const std::string& interp, std::optional<double> at, std::size_t maxRuns,
           bool keepTables, bool measureDoubles) {
            tools::SweepRequest request;
            request.input = input;
            // None from Python arrives as an empty pointer and selects the branch that sends
            // `text` instead. With a scene, `text` is not used at all.
            if (scene) {
                // The scene as Python holds it, parsed here once: no text travels.
                request.source =
                    std::make_shared<const imaging::SceneSource>(imaging::sceneSourceOf(
                        scene->document(), scene->name, scene->baseDirectory, scene->setKeys()));
            } else {
                request.text = text;
                request.scene = false;
            }
            request.params = params;
            request.values = values;
            request.jobs = jobs;
            request.output = output;
            request.cut = cut;
            request.threshold = threshold;
            request.feature = feature;
            request.interp = interp;
            request.at = at;
            request.maxRuns = maxRuns;
            request.keepTables = keepTables;
            request.force = false;
            request.quiet = true;
            request.measureDoubles = measureDoubles;
            SilentReporter reporter;
            tools::SweepOutcome outcome;
            // The outcome is declared outside the try block, so only failures of the sweep itself
            // are translated, not those of building the dict.
            try {
                // The lambda captures the request and the reporter by reference; both are locals
                // of this call and outlive the run.
                outcome = interruptible([&] { return tools::runSweep(request, reporter); });
            } catch (const tools::SweepSceneFailure& e) {
                // A scene that fails inside the sweep surfaces as the same exception type that
                // reading a scene directly throws, so Python needs one handler for both.
                throw imaging::SceneError(e.what());
            } catch (const tools::SweepFailure& e) {
                if (e.kind() == tools::SweepFailure::Usage) {
                    throw py::value_error(e.what());
                }
                if (e.kind() == tools::SweepFailure::Output) {
                    throw FileProblem(e.what());
                }
                // Other kinds of failure keep their own type and go on to pybind11's exception
                // translation.
                throw;
            }
            return outcomeDict(outcome);
        },
        py::arg("input"), py::arg("text"), py::arg("scene").none(true), py::arg("params"),
        py::arg("values"), py::arg("jobs"), py::arg("output"), py::arg("cut"), py::arg("threshold"),
        py::arg("feature"), py::arg("interp"), py::arg("at"), py::arg("max_runs"),
        py::arg("keep_tables"), py::arg("measure_doubles"),
        "The sweep of `aerial sweep` (its plan, pool, runs and summary.csv in `output`): the "
        "summary's header, its rows as (fields, value index per axis), the run and failed "
        "counts, the summary's path and the edge-method note. The interpreter lock is released "
        "meanwhile.");
    m.def(
        "window_study",
        [](const std::string& path, std::optional<double> target, const std::string& tolerance,
           std::optional<std::string> el, std::optional<double> dof,
           const std::string& focusColumn, const std::string& doseColumn,
           const std::string& cdColumn, int fitDegree, const std::string& meef,
           const std::string& output) {
            tools::WindowRequest request;
            request.summary = path;
            request.target = target;
            request.tolerance = tolerance;
            request.el = std::move(el);
            request.dof = dof;
            request.focusColumn = focusColumn;
            request.doseColumn = doseColumn;
            request.cdColumn = cdColumn;
            request.fitDegree = fitDegree;
            try {
                // The guard lives only as long as the try block: it takes the lock back on return
                // and also before a handler below runs. The returned string is turned into a
                // Python object after that, with the lock held.
                const py::gil_scoped_release release;
                return windowStudyJson(path, request, meef, output);
            } catch (const tools::WindowFailure& e) {
                // Only usage errors become ValueError; each other kind of window failure is
                // reported as a file problem.
                if (e.kind() == tools::WindowFailure::Usage) {
                    throw py::value_error(e.what());
                }
                throw FileProblem(e.what());
            }
        },
        py::arg("path"), py::arg("target"), py::arg("tolerance"), py::arg("el"), py::arg("dof"),
        py::arg("focus_column"), py::arg("dose_column"), py::arg("cd_column"),
        py::arg("fit_degree"), py::arg("meef"), py::arg("output"),
        "The process window (or MEEF) of a sweep summary, as the JSON text of `aerial window "
        "--json`; with `output`, the plots written there and their paths under \"plots\".");
}

}  // namespace aerial::python
