#pragma once

#include <KorvanaCaching/Filter.h>
#include <KorvanaCaching/FilterBuilder.h>

#include <memory>

namespace korvana::caching {

/// The filter builder of EmptyCachingManager: ignores every argument,
/// returns itself from each condition step and is itself the filter build()
/// returns. Made only through make(), so the steps can hand out shared
/// pointers to this same object.
class EmptyFilterBuilder final : public FilterBuilder,
                                 public Filter,
                                 public std::enable_shared_from_this<EmptyFilterBuilder> {
public:
    static std::shared_ptr<EmptyFilterBuilder> make();

    std::shared_ptr<FilterBuilder> identifier(const std::string& identifier) override;
    std::shared_ptr<FilterBuilder> parentIdentifier(const std::string& parentIdentifier) override;
    std::shared_ptr<FilterBuilder> itemType(ItemType itemType) override;
    std::shared_ptr<FilterBuilder> name(const std::string& name) override;
    std::shared_ptr<FilterBuilder> isEncrypted(bool isEncrypted) override;
    std::shared_ptr<FilterBuilder> offset(std::int64_t offset) override;
    std::shared_ptr<FilterBuilder> limit(std::int64_t limit) override;
    std::shared_ptr<Filter> build() override;

private:
    EmptyFilterBuilder() = default;
};

} // namespace korvana::caching
