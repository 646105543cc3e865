#include "support/ListenerFakes.h"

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

} // namespace korvana::sync::testing
