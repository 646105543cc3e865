#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/ByteBuffer.h>
#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace korvana::business {

/// The plain bytes of one ranged read and the offset that was asked for.
struct StreamResponse {
    common::ByteBuffer data;
    std::uint64_t offset = 0;

    friend bool operator==(const StreamResponse&, const StreamResponse&) = default;
};

using StreamCompletion = std::function<void(common::Result<StreamResponse, BusinessError>)>;

/// A file whose plain content can be read by range without downloading all
/// of it.
class Streamable {
public:
    virtual ~Streamable() = default;
    /// Reads `size` plain bytes from `offset` on. The completion runs exactly
    /// once, on the main queue. Returns the download's cancel handle, or none
    /// when no request was sent.
    virtual std::shared_ptr<common::Cancelable> stream(std::uint64_t offset, std::uint64_t size,
                                                       StreamCompletion completion) const = 0;

protected:
    Streamable() = default;
    Streamable(const Streamable&) = default;
    Streamable& operator=(const Streamable&) = default;
};

} // namespace korvana::business
