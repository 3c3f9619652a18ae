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

// Writes `text` as the whole content of the file at `path` (`what` names the file in errors). A
// regular file at the path, or none, is replaced in one step: the text goes to a new file beside
// it, flushed to the disk, which then takes the path's name, so that a write that fails (a full
// disk, a file size limit, the process killed) leaves an existing file as it was and no part of
// the text under the path. Symbolic links are followed; an existing file keeps its permission bits,
// owner and group, and one that the caller may not write is refused; one that the caller may write
// but not replace (in a folder that takes no new file or one with the sticky bit, or a file mounted
// over), one whose owner or group a new file could not take, and one with other names (hard links)
// are written to as they are: the room for the text is taken first, so that a full disk or a file
// size limit still leaves such a file as it was (a write killed part way does not).
// Anything else at the path (a device, a FIFO) is written to as it is, and a directory fails to
// open. Errors raise StateError with the system's reason; InvalidArgument for a path with a NUL
// character (check_path).
void replace_file(const std::string& path, const std::string& text, const std::string& what);

}  // namespace varnex::engine
