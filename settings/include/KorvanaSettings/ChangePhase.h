#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace korvana::settings {

/// When an observer of a setting is called: just before the new value is
/// written, or just after (also after a write that failed).
enum class ChangePhase { willChange, didChange };

/// Receives the name of the property being changed (e.g. "syncRoot") and the
/// phase, synchronously on the thread that called the setter.
using PropertyObserver = std::function<void(std::string_view property, ChangePhase phase)>;

/// Keeps an observer registered; destroying the last copy removes it.
using ObservationToken = std::shared_ptr<void>;

} // namespace korvana::settings
