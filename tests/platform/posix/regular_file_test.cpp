// Files named by a page: only a regular file's bytes, up to a bound, and no name that would hang
// the reader or feed it without end.

#include "platform/regular_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Builds a new folder for each test, with small, empty and oversized files, a FIFO, a subfolder
// and a link.
class RegularFile : public ::testing::Test {
protected:
    RegularFile() {
        std::string pattern = (fs::temp_directory_path() / "regular_file_test.XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        // The first byte is above 0x7f, so a reader that treated the content as text could be
        // caught.
        std::ofstream(dir_ / "small.bin", std::ios::binary) << "\x89PNG-ish";
        std::ofstream(dir_ / "empty.bin", std::ios::binary);
        // One byte over the bound of 4096 that the test passes.
        std::ofstream(dir_ / "large.bin", std::ios::binary) << std::string(4097, 'x');
        ::mkfifo((dir_ / "fifo").c_str(), 0600);
        fs::create_directory(dir_ / "folder");
        fs::create_symlink(dir_ / "small.bin", dir_ / "link.bin");
    }
    ~RegularFile() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(RegularFile, OnlyARegularFileWithinTheBoundIsRead) {
    struct Case {
        const char* name;
        std::string path;
        const char* refusal;  // null: read
    };
    // The link is followed and judged by its target. The two /proc entries pass as regular files
    // but report a size of 0, so they are refused as empty, although reading them could yield
    // data. Opening a FIFO for reading normally waits for a writer, so a reader that did so would
    // hang the test here.
    const Case cases[] = {
        {"SmallFile", (dir_ / "small.bin").string(), nullptr},
        {"LinkToASmallFile", (dir_ / "link.bin").string(), nullptr},
        {"ProcessMemory", "/proc/self/mem", "the file is empty"},
        {"PageMap", "/proc/self/pagemap", "the file is empty"},
        {"FifoWithoutWriter", (dir_ / "fifo").string(), "not a regular file"},
        {"Directory", (dir_ / "folder").string(), "not a regular file"},
        {"CharacterDevice", "/dev/zero", "not a regular file"},
        {"Missing", (dir_ / "missing.png").string(), "No such file or directory"},
        {"Empty", (dir_ / "empty.bin").string(), "the file is empty"},
        {"LargerThanTheBound", (dir_ / "large.bin").string(), "the file is larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        auto bytes = read_regular_file(c.path, 4096);
        if (!c.refusal) {
            ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
            EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), "\x89PNG-ish") << c.name;
            continue;
        }
        ASSERT_FALSE(bytes) << c.name;
        // The message names the path as it was given, then the reason, which for a missing file is
        // the system's own text.
        EXPECT_EQ(bytes.error(), "cannot read " + c.path + ": " + c.refusal) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::platform
