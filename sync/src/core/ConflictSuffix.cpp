/*
 * Holds one process-wide suffix, built from defaultSuffix on the first call to current or set,
 * which read and replace it through ThreadSafe.
 */
#include <KorvanaSync/core/ConflictSuffix.h>

#include <KorvanaCommon/ThreadSafe.h>

namespace korvana::sync::conflict_suffix {

namespace {

common::ThreadSafe<std::string>& box()
{
    static common::ThreadSafe<std::string> suffix{std::string(defaultSuffix)};
    return suffix;
}

} // namespace

std::string current()
{
    return box().value();
}

void set(std::string suffix)
{
    box().setValue(std::move(suffix));
}

} // namespace korvana::sync::conflict_suffix
