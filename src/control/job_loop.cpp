#include "control/job_loop.hpp"

#include <cstdio>
#include <memory>

#include "control/run.hpp"
#include "model/protocol.hpp"
#include "parallel/thread_pool.hpp"
#include "platform/file_stream.hpp"
#include "platform/sleep.hpp"

namespace aerial {

namespace {

constexpr unsigned kPollMilliseconds = 1000;
constexpr unsigned kWriteRetryMilliseconds = 100;

// One byte, no line break. The controller may hold the file for a moment (or have put something
// else in its place): retry until the byte is written, so that no answer is ever lost.
void writeCode(char code) {
    for (;;) {
        platform::OutputFile file(kFlagFileName);
        if (file.isOpen()) {
            file.write(&code, 1);
            if (file.close()) {
                return;
            }
        }
        platform::sleepMilliseconds(kWriteRetryMilliseconds);
    }
}

// The low 8 bits of the first byte; end of file (and a file that cannot be opened) gives 0xFF,
// which matches no code.
signed char pollCode() {
    int value = EOF;
    {
        platform::InputFile file(kFlagFileName);
        value = file.readByte();
    }
    return static_cast<signed char>(static_cast<unsigned char>(value & 0xFF));
}

}  // namespace

int runJobLoop(int threads) {
    // The loop owns the one input, workspace and result of its runs, made once here: a run
    // allocates nothing and keeps the big grids off the stack.
    ThreadPool pool(threads > 0 ? threads : hardwareThreadCount());
    const std::unique_ptr<Workspace> work = Workspace::create(pool.size());
    const auto input = std::make_unique<RunInput>();
    const auto result = std::make_unique<RunResult>();
    const RunFiles files = RunFiles::inWorkingDirectory();

    writeCode(kCodeIdle);
    signed char code = 0;
    do {
        code = pollCode();
        if (code == kCodeRunRequest) {
            runFromFiles(files, *work, *input, *result, &pool);
            writeCode(kCodeRunFinished);
        } else if (code == kCodeResetRequest) {
            writeCode(kCodeIdle);
        }
        platform::sleepMilliseconds(kPollMilliseconds);
    } while (code != kCodeEndRequest);
    return 0;
}

}  // namespace aerial
