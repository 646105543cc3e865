/*
 * Defines the destructor, the only member kept out of the header.
 */
#include "support/ForwardingFacade.h"

namespace korvana::app::testing {

ForwardingFacade::~ForwardingFacade() = default;

} // namespace korvana::app::testing
