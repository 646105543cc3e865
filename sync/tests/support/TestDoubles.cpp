#include "support/ListenerFakes.h"
#include "support/LoopDoubles.h"
#include "support/RemoteOpsFakes.h"

namespace korvana::sync::testing {

// Out of line, so that each double's virtual functions and table are
// compiled here once instead of in every test source that makes one.
FakeEngineCommunicator::~FakeEngineCommunicator() = default;
FakeUploader::~FakeUploader() = default;
FakeDownloader::~FakeDownloader() = default;
RecordingHashScheduling::~RecordingHashScheduling() = default;
RecordingErrorGatherer::~RecordingErrorGatherer() = default;
FakeTaskDelegate::~FakeTaskDelegate() = default;
FakeStatusDelegate::~FakeStatusDelegate() = default;
FakeSelectiveSync::~FakeSelectiveSync() = default;
CountingChecker::~CountingChecker() = default;
ScriptedFirstStep::~ScriptedFirstStep() = default;
ScriptedSecondStep::~ScriptedSecondStep() = default;
RecordingLoopActivity::~RecordingLoopActivity() = default;
FlaggedUploader::~FlaggedUploader() = default;
FlaggedDownloader::~FlaggedDownloader() = default;
RemoteOpsFakeHost::~RemoteOpsFakeHost() = default;
RemoteOpsRequestRegistry::~RemoteOpsRequestRegistry() = default;
RemoteOpsNameHashRecorder::~RemoteOpsNameHashRecorder() = default;

} // namespace korvana::sync::testing
