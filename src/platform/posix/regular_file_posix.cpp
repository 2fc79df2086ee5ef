#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/regular_file.hpp"

namespace quorvel::platform {
namespace {

Error refused(const std::string& path, const std::string& why) { return fail("cannot read " + path + ": " + why); }

}  // namespace

Result<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO with no writer returns at once; the type is checked
    // on what was opened, not on the name, which may have changed meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refused(path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return refused(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused(path, "not a regular file");
    // Files of /proc and /sys report no size whatever they hold; no image is empty either.
    if (st.st_size <= 0) return refused(path, "the file is empty");
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return refused(path, "the file is larger than " + std::to_string(max_bytes) + " bytes");
    }

    // One byte more than the size shows a file that grows while it is read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refused(path, std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > static_cast<std::size_t>(st.st_size)) return refused(path, "the file changed while it was read");
    bytes.resize(filled);
    return bytes;
}

}  // namespace quorvel::platform
