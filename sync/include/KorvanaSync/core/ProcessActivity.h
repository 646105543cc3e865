#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvana::sync {

/// The host's means of keeping the machine awake while the sync loop works.
/// `begin` starts an activity with a reason and hands back its token; `end`
/// stops the activity of that token. Both may be called from any thread; an
/// implementation answers at once and never calls back into the engine.
class ProcessActivity {
public:
    using Token = std::uint64_t;

    virtual ~ProcessActivity() = default;

    virtual Token begin(std::string_view reason) = 0;
    virtual void end(Token token) = 0;

    /// Hands out tokens and does nothing else: what the engine uses when the
    /// host gives no activity of its own.
    static std::shared_ptr<ProcessActivity> none();

protected:
    ProcessActivity() = default;
    ProcessActivity(const ProcessActivity&) = default;
    ProcessActivity& operator=(const ProcessActivity&) = default;
};

} // namespace korvana::sync
