#pragma once

#include <KorvanaCommon/Date.h>

#include <cstdint>

namespace korvana::sync {

class SyncAPIItem;

/// The service has no atomic commit for a file sent in several requests (a
/// large new file is created empty and filled range by range; a changed one
/// gets its changed ranges written in place). While such an upload runs, and
/// after it was cut short, the server's item carries a modification time
/// that marks it unfinished; the upload's last request sets the file's own
/// time. Devices leave a marked file alone, except the one whose upload it
/// is, which finishes it.
namespace unfinished_upload {

/// 2200-01-01 00:00:00 UTC, in whole seconds: the mark.
inline constexpr std::int64_t markSeconds = 7258118400;

/// The modification time a file carries while its upload is unfinished.
common::Date markTime();

/// Whether the listed item is a file whose upload is unfinished.
bool isMarked(const SyncAPIItem& item);

/// The time a finished upload gives the file: its own, or one second less
/// when that is the mark itself, so that a finished file never reads as
/// unfinished.
common::Date finishedTime(common::Date modificationTime);

} // namespace unfinished_upload

} // namespace korvana::sync
