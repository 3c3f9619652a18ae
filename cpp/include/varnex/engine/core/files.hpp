// Files that callers name by path: paths checked, and reading regular files only.
#pragma once

#include <cstddef>
#include <string>

namespace varnex::engine {

// Refuses a path that holds a NUL character with InvalidArgument: the system reads a path up to its
// first NUL, so that the file opened would be another one.
void check_path(const std::string& path);

// The whole content of the regular file at `path`. The file is opened without waiting for a
// writer and checked on the opened descriptor (so that a swap of the path after the check
// cannot slip through): a FIFO, device, socket or directory is refused with InvalidArgument
// instead of blocking or being read without end, and so is a file larger than `max_bytes`
// or one that cannot be opened or read, and a path with a NUL character (check_path).
std::string read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace varnex::engine
