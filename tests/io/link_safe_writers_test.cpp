// Every writer that replaces a file does so without following a link: not one planted at the
// target, nor at any temporary name a writer uses or used (a fixed ".partial" or pid-derived name
// can be guessed and planted in advance), whether the link points at a file or at nothing yet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/platform/file_stream.hpp"
#include "base/platform/private_files.hpp"
#include "io/files/file_io.hpp"
#include "study/image_io/image_files.hpp"
#include "study/support/handshake.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

struct Writer {
    const char* name;
    std::function<void(const std::string& path, const std::string& bytes)> write;
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"platform::writeFileAtomically",
         [](const std::string& path, const std::string& bytes) {
             std::string error;
             ASSERT_TRUE(platform::writeFileAtomically(path, bytes, 0644, error)) << error;
         }},
        {"engine replaceFile",
         [](const std::string& path, const std::string& bytes) {
             ASSERT_TRUE(platform::replaceFile(path, bytes, true));
         }},
        {"io replaceFile", [](const std::string& path,
                              const std::string& bytes) { tools::replaceFile(path, bytes); }},
        {"image_io writeFile",
         [](const std::string& path, const std::string& bytes) { tools::writeFile(path, bytes); }},
        {"handshake writeFileAtomically",
         [](const std::string& path, const std::string& bytes) {
             tools::writeFileAtomically(path, bytes);
         }},
        {"handshake copyFileAtomically",
         [](const std::string& path, const std::string& bytes) {
             const std::string source = fs::path(path).parent_path() / "source-of-copy";
             writeBytes(source, bytes);
             tools::copyFileAtomically(source, path);
         }},
    };
    return all;
}

// Every temporary name beside `target` that any writer used, now or before: fixed suffixes and
// names made of this process's id and a small counter.
std::vector<std::string> guessableTemporaryNames(const fs::path& target) {
    const std::string dir = target.parent_path().string() + "/";
    const std::string name = target.filename().string();
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> names = {target.string() + ".partial",
                                      platform::temporaryPathFor(target.string()),
                                      dir + "." + name + ".aerial-" + pid + ".tmp"};
    for (int k = 0; k < 16; ++k) {
        names.push_back(target.string() + ".tmp." + pid + "." + std::to_string(k));
    }
    return names;
}

TEST(LinkSafeWriters, NoWriterFollowsALinkAtItsTargetOrAnyTemporaryName) {
    for (const Writer& writer : writers()) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(writer.name) + (dangling ? ", dangling links" : ""));
            TempDir dir;
            const std::string victim = dir.file("victim");
            if (!dangling) {
                writeBytes(victim, "not to be touched");
            }
            const fs::path target = dir.path() / "result.json";
            // A link at the target itself is replaced by the new file, never written through.
            fs::create_symlink(victim, target);
            const std::vector<std::string> planted = guessableTemporaryNames(target);
            for (const std::string& name : planted) {
                fs::create_symlink(victim, name);
            }
            writer.write(target.string(), "new content\n");

            EXPECT_FALSE(fs::is_symlink(target));
            EXPECT_EQ(readBytes(target.string()), "new content\n");
            if (dangling) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
            } else {
                EXPECT_EQ(readBytes(victim), "not to be touched");
            }
            for (const std::string& name : planted) {
                // Either left alone or removed; a regular file there would mean it was opened.
                const fs::file_status status = fs::symlink_status(name);
                EXPECT_TRUE(!fs::exists(status) || fs::is_symlink(status)) << name;
            }
        }
    }
}

// The temporary names that cannot be planted in advance: beside the target, unpredictable (no two
// alike, not derived from the process id), created as regular files, gone after the commit.
TEST(LinkSafeWriters, TemporaryNamesAreUnpredictableAndExclusive) {
    TempDir dir;
    const std::string target = dir.file("intensity.npy");
    std::set<std::string> seen;
    for (int k = 0; k < 200; ++k) {
        platform::ReplacementFile file(target, 0644);
        ASSERT_TRUE(file.ok()) << file.error();
        const fs::path temporary = file.temporaryPath();
        EXPECT_EQ(temporary.parent_path(), dir.path());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temporary)));
        EXPECT_EQ(temporary.string().find(std::to_string(::getpid())), std::string::npos);
        EXPECT_TRUE(seen.insert(temporary.string()).second) << temporary;
        if (k % 2 == 0) {
            ASSERT_TRUE(file.write("x") && file.commit()) << file.error();
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        }
    }
    // Uncommitted ones are removed: only the target is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// A failed replacement leaves the target as it was and nothing beside it, and says why.
TEST(LinkSafeWriters, AFailedReplacementLeavesTheTargetAndSaysWhy) {
    TempDir dir;
    fs::create_directory(dir.path() / "image.json");
    try {
        tools::replaceFile(dir.file("image.json"), "{}\n");
        FAIL() << "replaced a directory";
    } catch (const tools::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "image.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace aerial
