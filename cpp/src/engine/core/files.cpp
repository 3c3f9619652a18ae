#include "varnex/engine/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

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

// The reason of the last failed system call, for an error text.
std::string reason() { return std::strerror(errno); }

// Writes all of `text` to the descriptor, resuming after interruptions and short writes.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Writes into what is at `path` as it is (a device, a FIFO, a file that is not to be replaced),
// creating a missing file. The descriptor is closed on exec: opening a FIFO waits for its reader
// with the GIL released, and a process that another thread starts meanwhile would keep the FIFO
// open for writing, so its reader would not see the end of the text while that process lives.
// A regular file is not emptied first: the room for the text is taken before it is written into
// (a full disk or the file size limit then refuses the write with the file as it was), and what
// follows the text is cut off after it.
void write_in_place(const std::string& path, const std::string& text, const std::string& what) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw StateError("cannot open " + what + " " + path + " for writing: " + reason());
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular && static_cast<std::uint64_t>(info.st_size) < text.size()) {
        const int failed = ::posix_fallocate(fd, 0, static_cast<off_t>(text.size()));
        // Other failures (a file system that cannot say) leave the room to the write itself.
        if (failed == ENOSPC || failed == EFBIG || failed == EDQUOT) {
            (void)::ftruncate(fd, info.st_size);  // a partial reservation may have grown the file
            ::close(fd);
            throw StateError("cannot write " + what + " " + path + ": " + std::strerror(failed));
        }
    }
    bool written = write_all(fd, text);
    while (written && regular && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        if (errno != EINTR) written = false;
    const std::string why = written ? std::string() : reason();
    if (!written) {
        ::close(fd);
        throw StateError("cannot write " + what + " " + path + ": " + why);
    }
    // A failed close (a write that a network file system reports late) loses the text too.
    if (::close(fd) != 0 && errno != EINTR) throw StateError("cannot write " + what + " " + path + ": " + reason());
}

// Gives the new file `fd` the owner and group of the file `info` it is to replace, where they
// differ (a file of another user, which the caller may write through its group, or any file when
// the caller is root); false when the system does not allow it.
bool takes_identity(int fd, const struct stat& info) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) return false;
    if (own.st_uid == info.st_uid && own.st_gid == info.st_gid) return true;
    return ::fchown(fd, info.st_uid, info.st_gid) == 0;
}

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

void replace_file(const std::string& path, const std::string& text, const std::string& what) {
    check_path(path);
    struct stat info {};
    std::string target = path;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists) {
        if (!S_ISREG(info.st_mode)) return write_in_place(path, text, what);
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) throw StateError("cannot open " + what + " " + path + " for writing: " + reason());
        target = real;
        std::free(real);
        if (::access(target.c_str(), W_OK) != 0)
            throw StateError("cannot open " + what + " " + path + " for writing: " + reason());
        // A file with other names (hard links) is written to, so that every name still reads it:
        // a new file would take this name alone.
        if (info.st_nlink > 1) return write_in_place(path, text, what);
    } else {
        struct stat link {};
        // A link to a missing file: the write creates the file it names.
        if (::lstat(path.c_str(), &link) == 0) return write_in_place(path, text, what);
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // The temporary name starts with at most 128 bytes of the target's: a file name has at most
    // 255 bytes, which the target's own name may take nearly all of.
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char tag[20];
        std::snprintf(tag, sizeof tag, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
        temporary = folder + "." + name.substr(0, 128) + "." + tag + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // A folder that takes no new file: a file there that the caller may write is written to
        // as it is, as opening it allows.
        if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(path, text, what);
        throw StateError("cannot open " + what + " " + path + " for writing: " + reason());
    }
    const Descriptor owned(fd);
    if (exists && !takes_identity(fd, info)) {
        // The new file could not get the owner and group of the file it would replace: a file of
        // another user (or group) would become the caller's.
        ::unlink(temporary.c_str());
        return write_in_place(path, text, what);
    }
    bool written = (!exists || ::fchmod(fd, info.st_mode & 07777) == 0) && write_all(fd, text) && ::fsync(fd) == 0;
    std::string why = written ? std::string() : reason();
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
        // A folder with the sticky bit (such as /tmp) lets only a file's owner replace it, and a
        // file mounted over (a single file bound into a container) cannot be replaced.
        if (errno == EPERM || errno == EACCES || errno == EBUSY) {
            ::unlink(temporary.c_str());
            return write_in_place(path, text, what);
        }
        written = false;
        why = reason();
    }
    if (!written) {
        ::unlink(temporary.c_str());
        throw StateError("cannot write " + what + " " + path + ": " + why);
    }
}

}  // namespace varnex::engine
