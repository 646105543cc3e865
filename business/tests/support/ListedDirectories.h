#pragma once

// Directories picked by name from the server's listing, as the business
// tests against the emulator look them up.

#include <memory>
#include <string>

namespace korvana::business {
class KorvanaDirectory;
struct DirectoryInfo;
} // namespace korvana::business

namespace korvana::business::testing {

/// The sub-directory of that plain name in `listing`; null when there is none.
std::shared_ptr<KorvanaDirectory> childDirectory(const DirectoryInfo& listing, const std::string& name);

/// Lists `parent` from the server (the cache skipped, in name order), waiting
/// on the main run loop, and picks the sub-directory of that plain name; null
/// when the listing fails or holds none.
std::shared_ptr<KorvanaDirectory> listedChildDirectory(const std::shared_ptr<KorvanaDirectory>& parent,
                                                       const std::string& name);

} // namespace korvana::business::testing
