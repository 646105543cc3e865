/*
 * Offers a chainable builder that throws away each criterion and hands back itself, as the builder
 * after each step and as the filter at the end.
 */
#include <KorvanaCaching/EmptyFilterBuilder.h>

namespace korvana::caching {

std::shared_ptr<EmptyFilterBuilder> EmptyFilterBuilder::make()
{
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<EmptyFilterBuilder>(new EmptyFilterBuilder());
}

// shared_from_this needs an object already owned by a shared_ptr, which make guarantees. The
// returned pointer shares that ownership.
std::shared_ptr<FilterBuilder> EmptyFilterBuilder::identifier(const std::string&)
{
    return shared_from_this();
}

std::shared_ptr<FilterBuilder> EmptyFilterBuilder::parentIdentifier(const std::string&)
{
    return shared_from_this();
}

std::shared_ptr<FilterBuilder> EmptyFilterBuilder::itemType(ItemType)
{
    return shared_from_this();
}

std::shared_ptr<FilterBuilder> EmptyFilterBuilder::name(const std::string&)
{
    return shared_from_this();
}

std::shared_ptr<FilterBuilder> EmptyFilterBuilder::isEncrypted(bool)
{
    return shared_from_this();
}

std::shared_ptr<FilterBuilder> EmptyFilterBuilder::offset(std::int64_t)
{
    return shared_from_this();
}

std::shared_ptr<FilterBuilder> EmptyFilterBuilder::limit(std::int64_t)
{
    return shared_from_this();
}

// The filter is the builder object itself, so holding the filter keeps it alive.
std::shared_ptr<Filter> EmptyFilterBuilder::build()
{
    return shared_from_this();
}

} // namespace korvana::caching
