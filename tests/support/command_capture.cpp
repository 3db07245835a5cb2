/*
 * Runs a program through /bin/sh with its output streams sent to two files in a temporary
 * directory, waits until it ends or the timeout passes, then reads the files back into the result
 * beside the status.
 */
#include "support/command_capture.hpp"

#include "study/support/child_process.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {

std::string aerialPath() {
    return AERIAL_COMMAND_PATH;
}

CommandResult runCaptured(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingDirectory, std::chrono::milliseconds timeout) {
    TempDir capture;
    const std::string outPath = capture.file("stdout");
    const std::string errPath = capture.file("stderr");
    // The shell redirects, then becomes the program: "$0" is the program, "$@" its arguments.
    std::vector<std::string> shellArguments{
        "-c", "exec \"$0\" \"$@\" >'" + outPath + "' 2>'" + errPath + "'", program};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    tools::ChildProcess child("/bin/sh", shellArguments, workingDirectory);
    CommandResult result;
    if (auto status = child.waitFor(timeout)) {
        result.status = *status;
    } else {
        // Since exec put the program in the shell's place, the kill hits the program itself and
        // not a shell waiting on it.
        child.kill();
        result.status = -2;
    }
    // Read after a timeout too, so the result holds what was written until then; an unreadable
    // file counts as empty.
    result.out = readBytes(outPath).value_or("");
    result.err = readBytes(errPath).value_or("");
    return result;
}

CommandResult runAerial(const std::vector<std::string>& arguments,
                        const std::string& workingDirectory, std::chrono::milliseconds timeout) {
    return runCaptured(aerialPath(), arguments, workingDirectory, timeout);
}

}  // namespace aerial::testing
