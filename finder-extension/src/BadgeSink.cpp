/*
 * Gives the badge sink interface its destructor, defined out of line.
 */
#include <KorvanaFinderExtension/BadgeSink.h>

namespace korvana::finder {

BadgeSink::~BadgeSink() = default;

} // namespace korvana::finder
