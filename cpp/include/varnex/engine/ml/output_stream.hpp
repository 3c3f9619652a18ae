// java.io.FileOutputStream: a file opened for writing (created or emptied), to which models save.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "varnex/engine/core/value.hpp"

namespace varnex::engine::ml {

class FileOutputStream : public Object {
public:
    // Opens `path` for writing; throws std::system_error (with errno) when it cannot.
    explicit FileOutputStream(const std::string& path);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    std::string class_name() const override { return "java.io.FileOutputStream"; }
    std::string to_string() const override { return "FileOutputStream(" + path_ + ")"; }

    const std::string& path() const { return path_; }
    bool closed() const;
    // Appends bytes; StateError when the stream is closed or the write fails.
    void write(std::string_view bytes);
    void flush();
    // Flushes and closes (a second close does nothing); StateError when the flush fails.
    void close();

private:
    std::string path_;
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace varnex::engine::ml
