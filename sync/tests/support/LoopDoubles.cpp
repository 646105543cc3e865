#include "support/LoopDoubles.h"

namespace korvana::sync::testing {

// Out of line, so that each double's virtual functions and table are
// compiled here once instead of in every test source that makes one.
ScriptedFirstStep::~ScriptedFirstStep() = default;
ScriptedSecondStep::~ScriptedSecondStep() = default;
RecordingLoopActivity::~RecordingLoopActivity() = default;
FlaggedUploader::~FlaggedUploader() = default;
FlaggedDownloader::~FlaggedDownloader() = default;

} // namespace korvana::sync::testing
