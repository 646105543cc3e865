/*
 * Provides an activity tracker that does nothing but hand out tokens: `begin` counts up atomically
 * from 1, and `end` ignores what it is given.
 */
#include <KorvanaSync/core/ProcessActivity.h>

#include <atomic>

namespace korvana::sync {

namespace {

class NoProcessActivity final : public ProcessActivity {
public:
    Token begin(std::string_view) override { return nextToken_.fetch_add(1) + 1; }
    void end(Token) override {}

private:
    std::atomic<Token> nextToken_{0};
};

} // namespace

std::shared_ptr<ProcessActivity> ProcessActivity::none()
{
    return std::make_shared<NoProcessActivity>();
}

} // namespace korvana::sync
