#pragma once

#include <KorvanaCaching/Filter.h>
#include <KorvanaCaching/ItemType.h>

#include <cstdint>
#include <memory>
#include <string>

namespace korvana::caching {

/// Builds a Filter step by step. Each of the seven condition steps adds one
/// condition and returns the builder for the next step (which may be this
/// same builder, changed); build() returns the finished filter. Conditions
/// combine by conjunction: a record matches when it meets every one.
class FilterBuilder {
public:
    virtual ~FilterBuilder() = default;

    /// The record's identifier equals the text.
    virtual std::shared_ptr<FilterBuilder> identifier(const std::string& identifier) = 0;
    /// The record's parent identifier equals the text.
    virtual std::shared_ptr<FilterBuilder> parentIdentifier(const std::string& parentIdentifier) = 0;
    /// The record is a directory or a file.
    virtual std::shared_ptr<FilterBuilder> itemType(ItemType itemType) = 0;
    /// The record's name equals the text (whether the stored or the plain
    /// name is compared is the implementation's choice).
    virtual std::shared_ptr<FilterBuilder> name(const std::string& name) = 0;
    /// The record's isEncrypted equals the value.
    virtual std::shared_ptr<FilterBuilder> isEncrypted(bool isEncrypted) = 0;
    /// Skip this many matching records, in the requested order.
    virtual std::shared_ptr<FilterBuilder> offset(std::int64_t offset) = 0;
    /// Return at most this many matching records.
    virtual std::shared_ptr<FilterBuilder> limit(std::int64_t limit) = 0;
    /// The finished filter.
    virtual std::shared_ptr<Filter> build() = 0;

protected:
    FilterBuilder() = default;
    FilterBuilder(const FilterBuilder&) = default;
    FilterBuilder& operator=(const FilterBuilder&) = default;
};

} // namespace korvana::caching
