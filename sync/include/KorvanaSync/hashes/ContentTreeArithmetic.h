#pragma once

#include <KorvanaSync/hashes/Hash.h>

#include <KorvanaCommon/Sha1.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvana::sync {

/// The pieces every file content hash tree is made of. The server builds the
/// same tree, so these functions fix the format byte for byte:
///
/// - a level-0 node is the SHA-1 of one 4096-byte block of the file, the last
///   block padded with zero bytes; a block of only zero bytes reads as the
///   zero hash;
/// - a node of level L >= 1 combines its (up to 256) children in position
///   order: child i whose value is not the zero hash contributes
///   SHA-1(child's 20 bytes || one byte i), and the node is the sum of the
///   contributions modulo 2^160 (`summed`), or the zero hash when nothing
///   contributes.

/// Bytes in one level-0 block.
inline constexpr std::size_t contentBlockSize = 4096;
/// Children of one node of level 1 and above.
inline constexpr std::size_t contentTreeFanOut = 256;
/// The SHA-1 of 4096 zero bytes: the digest whose node text is the zero hash.
inline constexpr std::string_view zeroBlockDigestString = "1ceaf73df40e531df3bfb26b4fb7cd95fb7bff1d";

/// The SHA-1 of `blockBytes` followed by zero bytes up to 4096 bytes.
/// `blockBytes` holds at most 4096 bytes (fewer for the last block of a file,
/// none for a block past its end); `digest` is scratch state reused by callers
/// that hash many blocks.
common::Sha1Digest levelZeroDigest(std::span<const std::uint8_t> blockBytes, common::Sha1& digest);
common::Sha1Digest levelZeroDigest(std::span<const std::uint8_t> blockBytes);

/// True for the digest of a block of only zero bytes.
bool isZeroBlockDigest(const common::Sha1Digest& digest) noexcept;

/// The 20-byte value of a level-0 node: 20 zero bytes for a zero block, the
/// digest otherwise.
HashBytes levelZeroNodeBytes(const common::Sha1Digest& digest);

/// The 20-byte value of a node of level 1 and above from the 20-byte values of
/// its children, index = position among the children (at most 256). A child of
/// 20 zero bytes (the zero hash) contributes nothing but keeps its position.
/// No contribution gives 20 zero bytes.
HashBytes parentNodeBytes(std::span<const HashBytes> children, common::Sha1& digest);
HashBytes parentNodeBytes(std::span<const HashBytes> children);

/// The text of a node value: 40 lower-case hexadecimal digits (the zero hash
/// for 20 zero bytes).
std::string nodeHashString(const HashBytes& value);

} // namespace korvana::sync
