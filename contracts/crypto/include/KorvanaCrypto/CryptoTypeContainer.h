#pragma once

#include <utility>

namespace korvana::crypto {

/// Two things that belong together, one for files and one for directories.
/// The crypto manager hands out its item-information and creation-information
/// factories in pairs of this kind.
template <class File, class Directory>
struct CryptoTypeContainer {
    File file;
    Directory directory;

    CryptoTypeContainer(File file_, Directory directory_)
        : file(std::move(file_))
        , directory(std::move(directory_))
    {
    }
};

} // namespace korvana::crypto
