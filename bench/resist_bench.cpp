// What a resist adds to an image, beside the image itself (scripts/bench.sh --resist): a
// 4096 x 2048 nm clip at 4 nm pixels (1024 x 512), NA 1.2 water, annular, 10 nm diffusion. The
// aerial image is the yardstick; the goal is that the resist image, the contour and the files
// with contour.png cost less than it (they cost 6x the image before the resist image moved from
// a direct DFT to FFTW's transforms and the plot's map to a binary array).
#include <benchmark/benchmark.h>

#include <string>

#include "base/parallel/thread_pool.hpp"
#include "io/files/file_io.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/resist/contour.hpp"
#include "physical/resist/resist_model.hpp"
#include "study/image_io/resist_files.hpp"

namespace {

using namespace aerial;

imaging::Scene clip() {
    const std::string text = R"(
[optics]
wavelength = 193.0
na = 1.2
immersion_index = 1.44
[source]
shape = "annular"
sigma_in = 0.5
sigma_out = 0.8
[mask]
period = [4096.0, 2048.0]
background = 1.0
[[mask.rect]]
x = [-1000.0, 1000.0]
y = [-45.0, 45.0]
t = 0.0
[[mask.rect]]
x = [-45.0, 45.0]
y = [-300.0, 900.0]
t = 0.0
[[mask.rect]]
x = [800.0, 1400.0]
y = [-800.0, -200.0]
t = 0.0
[image]
pixel = 4.0
[resist]
threshold = 0.3
diffusion = 10.0
dose = 1.0
)";
    return imaging::parseScene(text, "bench.toml").scene;
}

const imaging::Scene& scene() {
    static const imaging::Scene s = clip();
    return s;
}

const imaging::AerialImage& aerialImage() {
    static const imaging::AerialImage image = imaging::computeImage(scene());
    return image;
}

// The yardstick: the aerial image on every thread.
void BM_AerialImage(benchmark::State& state) {
    for (auto _ : state) {
        const imaging::AerialImage img = imaging::computeImage(scene());
        benchmark::DoNotOptimize(img.intensity.data());
    }
}
BENCHMARK(BM_AerialImage)->Unit(benchmark::kMillisecond)->Iterations(3);

// The resist image alone on 1 thread and on every thread (the same bits).
void BM_ResistImage(benchmark::State& state) {
    const auto model = resist::resistOf(scene(), static_cast<int>(state.range(0)));
    const imaging::AerialImage& image = aerialImage();
    for (auto _ : state) {
        const std::vector<double> r = model->image(image, 1.0);
        benchmark::DoNotOptimize(r.data());
    }
}
BENCHMARK(BM_ResistImage)->Arg(1)->Arg(hardwareThreadCount())->Unit(benchmark::kMillisecond);

void BM_Contour(benchmark::State& state) {
    const auto model = resist::resistOf(scene(), hardwareThreadCount());
    const imaging::AerialImage& image = aerialImage();
    const std::vector<double> r = model->image(image, 1.0);
    const ImageGrid& g = image.grid;
    for (auto _ : state) {
        const auto lines = resist::contourLines(r, g.nx, g.ny, g.x0, g.y0, g.pixel[0],
                                                g.pixel[1], model->threshold());
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_Contour)->Unit(benchmark::kMillisecond);

// Everything `aerial image` does for the resist: resist.npy, contour.csv, contour.png.
void BM_ResistOutputs(benchmark::State& state) {
    const imaging::AerialImage& image = aerialImage();
    const tools::TemporaryDirectory dir("aerial-resist-bench");
    for (auto _ : state) {
        const tools::ResistOutputs out = tools::writeResistOutputs(scene(), image, dir.path(), 0);
        benchmark::DoNotOptimize(out.resist.data());
    }
}
BENCHMARK(BM_ResistOutputs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
