/*
 * Turns gnuplot commands into a PNG or SVG file by running gnuplot as a child process. runGnuplot
 * joins the terminal setup and the caller's body into a script in a scratch directory, runs it
 * with its output sent to a log, and copies the image to the target once the run has succeeded.
 * Failures are reported as PlotError, with the last useful log line where there is one. The
 * remaining functions choose the format, parse sizes and write strings and numbers in gnuplot
 * syntax.
 */
#include "plotting/gnuplot.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

// POSIX leaves this declaration to the program; it hands the parent's environment to gnuplot.
extern char** environ;

namespace aerial::tools {

namespace {

std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& ch : ext) {
        // The cast matters for bytes above 127: tolower is undefined for negative values other
        // than EOF.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return ext;
}

// A private temporary directory, removed with its content at the end.
class ScratchDir {
  public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/aerial-plot-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            throw PlotError(std::string("cannot create a temporary directory: ") +
                            std::strerror(errno));
        }
        path_ = buffer.data();
    }
    // This also runs while a PlotError unwinds the stack, so removal errors go into an error_code:
    // a throw from here would end the program.
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Finds the last line with real content, without its leading blanks and carets. A line holding
// just the caret that marks an error position is skipped, so the message near it is what remains.
// A log that cannot be opened gives an empty string.
std::string lastMessageLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t^");
        if (start != std::string::npos) {
            last = line.substr(start);
        }
    }
    return last;
}

}  // namespace

ImageFormat imageFormatFor(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".png") {
        return ImageFormat::Png;
    }
    if (ext == ".svg") {
        return ImageFormat::Svg;
    }
    throw PlotError(path + ": unknown image format (use a .png or .svg name)");
}

void parseImageSize(const std::string& text, int& width, int& height) {
    const std::size_t x = text.find('x');
    // The whole part must be digits within range: "1200x800" gives 1200 and 800, while "800x600x2"
    // fails because "600x2" is not used up. The output is written before the range check, so width
    // and height may have changed when the exception is thrown.
    const auto number = [&](std::string_view part, int& out) {
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && ptr == part.data() + part.size() && out >= 16 && out <= 10000;
    };
    const std::string_view all(text);
    if (x == std::string::npos || !number(all.substr(0, x), width) ||
        !number(all.substr(x + 1), height)) {
        throw PlotError("size '" + text + "' is not WIDTHxHEIGHT (16 to 10000 each)");
    }
}

// An empty variable counts as unset. A name without a slash is looked up in PATH by posix_spawnp.
std::string gnuplotProgram() {
    const char* env = std::getenv("AERIAL_GNUPLOT");
    return env && *env ? env : "gnuplot";
}

// Double-quoted gnuplot strings interpret backslashes, so quotes and backslashes are escaped: a"b
// becomes "a\"b". A line break becomes \n, which keeps the string on one script line.
std::string gnuplotQuote(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string gnuplotNumber(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    // Infinities become huge finite numbers that keep their sign, since inf is not a gnuplot
    // number.
    if (std::isinf(value)) {
        return value > 0 ? "1e308" : "-1e308";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string terminalCommands(const PlotTarget& t, const std::string& outputPath) {
    std::ostringstream out;
    out << "set encoding utf8\n";
    if (t.format == ImageFormat::Png) {
        out << "set terminal pngcairo size " << t.width << "," << t.height
            << " enhanced font 'Sans,10' background rgb 'white'\n";
    } else {
        out << "set terminal svg size " << t.width << "," << t.height
            << " enhanced font 'Sans,10' background rgb 'white'\n";
    }
    // The output is set after the terminal, so the file is opened for the right format.
    out << "set output " << gnuplotQuote(outputPath) << "\n";
    return out.str();
}

void runGnuplot(const PlotTarget& target, const std::string& body) {
    // Declared first, so the directory outlives all uses below and is removed on return as well as
    // on a throw.
    ScratchDir scratch;
    const std::string scriptPath = scratch.file("plot.gp");
    const std::string logPath = scratch.file("gnuplot.log");
    const std::string outputPath =
        scratch.file(target.format == ImageFormat::Png ? "plot.png" : "plot.svg");
    {
        std::ofstream out(scriptPath, std::ios::binary);
        // "unset output" makes gnuplot finish and close the image. The end of this block closes
        // the script before gnuplot reads it.
        out << terminalCommands(target, outputPath) << body << "unset output\n";
        if (!out) {
            throw PlotError("cannot write the gnuplot script " + scriptPath);
        }
    }
    std::error_code ignored;

    const std::string program = gnuplotProgram();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added: stdout must already point at the log when stderr is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {program, scriptPath};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        // argv points into the strings of args, which must stay unchanged until the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw PlotError("cannot run gnuplot '" + program + "': " + std::strerror(spawned) +
                        " (install gnuplot-nox, or point AERIAL_GNUPLOT at gnuplot)");
    }
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
        std::string message = lastMessageLine(logPath);
        // A failed exec may surface as exit status 127 of the child instead of a spawn error; the
        // log is then empty.
        if (WIFEXITED(raw) && WEXITSTATUS(raw) == 127 && message.empty()) {
            message = "program not found";
        }
        throw PlotError("gnuplot '" + program + "' failed" +
                        (message.empty() ? std::string() : ": " + message));
    }
    // A zero exit status does not prove there is an image: a body without a plot command can leave
    // the file absent or empty.
    if (!std::filesystem::exists(outputPath, ignored) ||
        std::filesystem::file_size(outputPath, ignored) == 0) {
        const std::string message = lastMessageLine(logPath);
        throw PlotError("gnuplot drew nothing" +
                        (message.empty() ? std::string() : ": " + message));
    }
    std::error_code error;
    // The target is first touched here, so a failed run leaves an earlier image in place. Copying
    // also works when the scratch directory is on another file system, where a rename would fail.
    std::filesystem::copy_file(outputPath, target.path,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        throw PlotError("cannot write " + target.path + ": " + error.message());
    }
}

}  // namespace aerial::tools
