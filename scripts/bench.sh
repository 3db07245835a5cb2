#!/bin/sh
# Builds the bench preset and runs every benchmark once: Google Benchmark's table, then a summary
# of reference/engine ratios, the FFT yardstick, the I/O floor and the engine's peak memory.
# Extra arguments go to the benchmark binary, e.g. --benchmark_filter='run/.*/N:128'.
# Takes about two minutes, most of it in the literal reference runs at N = 128.
# scripts/bench.sh --imaging runs the physical model's benchmark instead, --layout the union and
# decomposition of a layout layer, --ilt one inverse-lithography iteration at the contest's size,
# --iccad the ICCAD-2013 forward model and score beside a numpy / scipy.fft yardstick.
# --command the whole `aerial run` command against its --reference and its warning pass.
# --resist the resist image, contour and contour.png beside the aerial image of a 1024 x 512 clip.
# --stack the image inside a film stack (16 depth slices) beside the aerial image, and the bake.
# --kernels the Hopkins kernels at the contest's period (2048 nm, 2321 orders): the whole
# decomposition beside the partial one on 1, 4 and 15 threads, the cache entry's load, the
# kernels from a scene cold; and the 4096 x 2048 nm clip at 4 nm: its kernels cold, its socs
# image from cached kernels, and its Abbe image.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh --bench
cmake --preset bench >/dev/null
if [ "${1:-}" = "--imaging" ]; then
    # The physical model (docs/physics.md): three repetitions, the summary takes the fastest.
    shift
    cmake --build --preset bench -j 4 --target aerial_imaging_bench
    exec build/bench/bench/aerial_imaging_bench --benchmark_repetitions=3 "$@"
fi
if [ "${1:-}" = "--ilt" ]; then
    shift
    cmake --build --preset bench -j 4 --target aerial_ilt_bench
    exec build/bench/bench/aerial_ilt_bench "$@"
fi
if [ "${1:-}" = "--kernels" ]; then
    shift
    cmake --build --preset bench -j 4 --target aerial_socs_bench
    exec build/bench/bench/aerial_socs_bench --benchmark_filter='contest|large' "$@"
fi
if [ "${1:-}" = "--iccad" ]; then
    # The ICCAD-2013 corner and score beside the numpy / scipy.fft yardstick (docs/iccad2013.md).
    shift
    cmake --build --preset bench -j 4 --target aerial_iccad_bench
    exec build/bench/bench/aerial_iccad_bench "$@"
fi
if [ "${1:-}" = "--layout" ]; then
    shift
    cmake --build --preset bench -j 4 --target aerial_layout_bench
    exec build/bench/bench/aerial_layout_bench "$@"
fi
if [ "${1:-}" = "--command" ]; then
    shift
    cmake --build --preset bench -j 4 --target aerial_command_bench
    exec build/bench/bench/aerial_command_bench "$@"
fi
if [ "${1:-}" = "--resist" ]; then
    shift
    cmake --build --preset bench -j 4 --target aerial_resist_bench
    exec build/bench/bench/aerial_resist_bench "$@"
fi
if [ "${1:-}" = "--stack" ]; then
    shift
    cmake --build --preset bench -j 4 --target aerial_stack_bench
    exec build/bench/bench/aerial_stack_bench "$@"
fi
cmake --build --preset bench -j 8 --target aerial_bench aerial-engine
exec build/bench/bench/aerial_bench "$@"
