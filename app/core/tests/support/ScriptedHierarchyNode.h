#pragma once

#include <KorvanaAppCore/SelectiveSyncHierarchy.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app::testing {

/// A remote folder whose listings answer from a script: what the next
/// listing finds (a children array, none, or an error), delivered on the
/// main queue as the business layer does, or held until released.
class ScriptedHierarchyNode final : public RemoteHierarchyNode,
                                    public std::enable_shared_from_this<ScriptedHierarchyNode> {
public:
    using Scripted = std::shared_ptr<ScriptedHierarchyNode>;

    struct Listing {
        std::optional<std::string> path;
        std::string identifier;
        /// Empty: the last component of `path`.
        std::string fullName;
        bool writable = true;
        std::optional<std::int64_t> size;
    };

    static Scripted make(Listing listing);
    /// A writable folder at `path` with the identifier "id:" + path.
    static Scripted folder(const std::string& path);

    explicit ScriptedHierarchyNode(Listing listing);

    /// Adds a folder to what the listings find (the listed array starts to
    /// exist) and returns it.
    Scripted addListed(Listing listing);
    Scripted addListedFolder(const std::string& path);
    /// What the listings find: a children array (maybe empty) or none.
    void setListed(std::optional<std::vector<Scripted>> listed);
    /// Listings fail with `error` (none: they succeed again).
    void setFailure(std::optional<business::BusinessError> error);
    /// Held listings wait for `releaseHeld()`.
    void setHoldListings(bool hold);
    /// Delivers the held listings (on the main queue, in order); returns how
    /// many there were.
    std::size_t releaseHeld();

    /// How many listings were asked for.
    std::size_t listingCount() const noexcept { return listingCount_; }

    std::optional<std::string> path() const override { return listing_.path; }
    std::string identifier() const override { return listing_.identifier; }
    std::string fullName() const override;
    bool isWritable() const override { return listing_.writable; }
    std::optional<std::int64_t> remoteFolderSize() const override { return listing_.size; }
    std::optional<Children> children() const override { return children_; }
    std::shared_ptr<common::Cancelable> directoryHierarchy(std::size_t levels, bool excludeUnencryptableChildren,
                                                           ListingCompletion completion) override;

private:
    struct Held;
    void deliver(const std::shared_ptr<Held>& held);

    Listing listing_;
    std::optional<std::vector<Scripted>> listed_;
    std::optional<Children> children_;
    std::optional<business::BusinessError> failure_;
    bool hold_ = false;
    std::vector<std::shared_ptr<Held>> held_;
    std::size_t listingCount_ = 0;
};

} // namespace korvana::app::testing
