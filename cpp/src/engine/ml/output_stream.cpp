/*
 * Writes bytes to a file through a C stdio handle. A null file_ marks the stream as closed: write
 * and flush then throw, while a repeated close returns quietly. These calls and closed() hold one
 * mutex, so concurrent writes do not interleave.
 */
#include "varnex/engine/ml/output_stream.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "varnex/engine/core/files.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::ml {

FileOutputStream::FileOutputStream(const std::string& path) : path_(path) {
    check_path(path);
    // Closed on exec ("e"), as every descriptor the interpreter opens: a process that the caller
    // starts while the stream is open does not keep the file open.
    file_ = std::fopen(path.c_str(), "wbe");
    if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), path);
}

FileOutputStream::~FileOutputStream() {
    // The result of fclose is dropped here, so a caller who needs to know that the last buffered
    // bytes arrived must call close() first.
    if (file_ != nullptr) std::fclose(file_);
}

bool FileOutputStream::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ == nullptr;
}

void FileOutputStream::write(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) throw StateError("the stream " + path_ + " is closed");
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw StateError("writing to " + path_ + " failed: " + std::strerror(errno));
}

void FileOutputStream::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) throw StateError("the stream " + path_ + " is closed");
    if (std::fflush(file_) != 0) throw StateError("writing to " + path_ + " failed: " + std::strerror(errno));
}

void FileOutputStream::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    const int rc = std::fclose(file_);
    // Cleared before rc is checked: fclose ends the handle even when it fails, and the destructor
    // must not close it again.
    file_ = nullptr;
    if (rc != 0) throw StateError("closing " + path_ + " failed: " + std::strerror(errno));
}

}  // namespace varnex::engine::ml
