#include "varnex/engine/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "varnex/engine/errors.hpp"

namespace varnex::engine {

namespace {

// Closes the descriptor when the read ends, however it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw InvalidArgument("a file path cannot contain a NUL character");
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
    check_path(path);
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw InvalidArgument("cannot open the file '" + path + "': " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw InvalidArgument("cannot read the file '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw InvalidArgument("'" + path + "' is not a regular file");
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > max_bytes)
        throw InvalidArgument("the file '" + path + "' is too large");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw InvalidArgument("cannot read the file '" + path + "': " + std::strerror(errno));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw InvalidArgument("cannot read the file '" + path + "': " + std::strerror(errno));
        }
        if (got == 0) break;
        // The size can grow while the file is read: the bound holds for what is read.
        if (text.size() + static_cast<std::size_t>(got) > max_bytes)
            throw InvalidArgument("the file '" + path + "' is too large");
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace varnex::engine
