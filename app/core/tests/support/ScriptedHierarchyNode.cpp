/*
 * Plays a remote folder whose scripted state becomes visible only through a listing. Setters
 * change the script; a request creates a Held record, which is either kept until released or
 * queued on the main queue at once. The queued block then picks cancellation, failure or success,
 * and on success copies the script into children_ before it calls the completion. The script is
 * read at delivery, so changes made after a request still count if they come before its block
 * runs.
 */
#include "ScriptedHierarchyNode.h"

#include <KorvanaPlatform/DispatchQueue.h>

#include <atomic>

namespace korvana::app::testing {

/// One listing asked for: what it lists and how deep, and its cancellation.
struct ScriptedHierarchyNode::Held final : common::Cancelable {
    std::size_t levels = 1;
    ListingCompletion completion;
    // Atomic because cancel() may come from another thread than the main queue that reads it.
    std::atomic<bool> cancelled{false};

    void cancel() override { cancelled = true; }
};

ScriptedHierarchyNode::Scripted ScriptedHierarchyNode::make(Listing listing)
{
    return std::make_shared<ScriptedHierarchyNode>(std::move(listing));
}

ScriptedHierarchyNode::Scripted ScriptedHierarchyNode::folder(const std::string& path)
{
    return make(Listing{.path = path, .identifier = "id:" + path});
}

ScriptedHierarchyNode::ScriptedHierarchyNode(Listing listing)
    : listing_(std::move(listing))
{
}

ScriptedHierarchyNode::Scripted ScriptedHierarchyNode::addListed(Listing listing)
{
    auto child = make(std::move(listing));
    if (!listed_) {
        listed_.emplace();
    }
    // The same node is listed and returned, so the caller can go on scripting it. children_ stays
    // as it was until a listing is delivered.
    listed_->push_back(child);
    return child;
}

ScriptedHierarchyNode::Scripted ScriptedHierarchyNode::addListedFolder(const std::string& path)
{
    return addListed(Listing{.path = path, .identifier = "id:" + path});
}

void ScriptedHierarchyNode::setListed(std::optional<std::vector<Scripted>> listed)
{
    listed_ = std::move(listed);
}

void ScriptedHierarchyNode::setFailure(std::optional<business::BusinessError> error)
{
    failure_ = std::move(error);
}

void ScriptedHierarchyNode::setHoldListings(bool hold)
{
    hold_ = hold;
}

std::size_t ScriptedHierarchyNode::releaseHeld()
{
    // Empties held_ before delivering. The completions are only queued here, so they have not run
    // when the count is returned; the main queue must be pumped first.
    auto held = std::move(held_);
    held_.clear();
    for (const auto& listing : held) {
        deliver(listing);
    }
    return held.size();
}

std::string ScriptedHierarchyNode::fullName() const
{
    if (!listing_.fullName.empty() || !listing_.path) {
        return listing_.fullName;
    }
    // "/Docs/Work" gives "Work", and a path without a slash is returned whole.
    const auto slash = listing_.path->rfind('/');
    return slash == std::string::npos ? *listing_.path : listing_.path->substr(slash + 1);
}

std::shared_ptr<common::Cancelable> ScriptedHierarchyNode::directoryHierarchy(std::size_t levels,
                                                                             bool /*excludeUnencryptableChildren*/,
                                                                             ListingCompletion completion)
{
    ++listingCount_;
    auto held = std::make_shared<Held>();
    held->levels = levels;
    held->completion = std::move(completion);
    if (hold_) {
        held_.push_back(held);
    } else {
        deliver(held);
    }
    // Returned in both cases, so a listing can be cancelled while held or while its block waits in
    // the main queue.
    return held;
}

void ScriptedHierarchyNode::deliver(const std::shared_ptr<Held>& held)
{
    // Keeps this node alive until the block runs. It needs the node to be owned by a shared
    // pointer, as make() arranges.
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self, held] {
        // Checked first, so a cancelled listing reports cancellation even when a failure is
        // scripted, and leaves children_ untouched.
        if (held->cancelled) {
            held->completion(std::unexpected(business::BusinessError::cancelled()));
            return;
        }
        if (self->failure_) {
            held->completion(std::unexpected(*self->failure_));
            return;
        }
        // Every level down to the depth asked for takes its scripted listing.
        std::vector<std::pair<ScriptedHierarchyNode*, std::size_t>> pending{{self.get(), held->levels}};
        // With levels 2, this node is filled and its children are queued with 1; they are filled
        // in turn, but nothing below them is. A depth of 0 acts like 1.
        while (!pending.empty()) {
            const auto [node, levels] = pending.back();
            pending.pop_back();
            if (!node->listed_) {
                // No scripted array means no children array, which differs from an empty one, and
                // it clears what an earlier listing left.
                node->children_.reset();
                continue;
            }
            node->children_.emplace(node->listed_->begin(), node->listed_->end());
            if (levels > 1) {
                for (const auto& child : *node->listed_) {
                    pending.emplace_back(child.get(), levels - 1);
                }
            }
        }
        held->completion(Pointer(self));
    });
}

} // namespace korvana::app::testing
