/*
 * Writes a whole buffer at a given file offset and returns 0, or the errno value of the write that
 * failed.
 */
#include "KorvanaPlatform/FileWrites.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvana::platform {

int writeAllAt(int descriptor, std::span<const std::uint8_t> bytes, std::uint64_t offset, std::size_t pieceSize)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        // pwrite may take fewer bytes than asked, so source and offset both move on by what was
        // really written.
        const ssize_t count = ::pwrite(descriptor, bytes.data() + written, std::min(bytes.size() - written, pieceSize),
                                       static_cast<off_t>(offset + written));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<std::size_t>(count);
    }
    return 0;
}

} // namespace korvana::platform
