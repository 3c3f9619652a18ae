// Reading files that callers name by path: regular files only.
#pragma once

#include <cstddef>
#include <string>

namespace varnex::engine {

// The whole content of the regular file at `path`. The file is opened without waiting for a
// writer and checked on the opened descriptor (so that a swap of the path after the check
// cannot slip through): a FIFO, device, socket or directory is refused with InvalidArgument
// instead of blocking or being read without end, and so is a file larger than `max_bytes`
// or one that cannot be opened or read.
std::string read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace varnex::engine
