/*
 * Prints the message by its explicit length, since a string_view need not end in a null, and
 * flushes before aborting.
 */
#include "Fatal.h"

#include <cstdio>
#include <cstdlib>

namespace korvana::platform::detail {

void fatal(std::string_view message)
{
    std::fprintf(stderr, "Korvana runtime: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

} // namespace korvana::platform::detail
