/*
 * Gives the destructor its single definition, outside the header.
 */
#include "support/ConsentInMemory.h"

namespace korvana::app::testing {

ConsentInMemory::~ConsentInMemory() = default;

} // namespace korvana::app::testing
