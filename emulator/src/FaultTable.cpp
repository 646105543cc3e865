/*
 * Picks the injected fault for an incoming call and keeps the records that tests read back
 * afterwards. For a request outside the control routes, `serveHttp` calls `onCall` once the body
 * is in, then `noteParameters`, and `addBodyBytes` just before it writes the answer, so a call
 * whose connection a fault drops is counted but adds no bytes. One mutex guards all the state, and
 * results leave as copies, so no caller holds a reference into the table. The mutex is not
 * recursive: a method that holds it must not call another that locks it; `matches` takes no lock.
 */
#include "FaultTable.h"

namespace korvana::emulator {

void FaultTable::add(const FaultRule& rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back({rule, 0});
}

// Drops the rules together with their progress. Call counts, noted parameters, body bytes and the
// two served documents stay.
void FaultTable::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

bool FaultTable::matches(const FaultRule& rule, const std::string& method, const std::string& path) {
    if (!rule.method.empty() && rule.method != method) return false;
    const std::string& pattern = rule.pathPattern;
    if (!pattern.empty() && pattern.back() == '*') {
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == path;
}

std::optional<FaultRule> FaultTable::onCall(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    ++calls_[{method, path}];
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        auto& rule = it->rule;
        if (!matches(rule, method, path)) continue;
        if (rule.times && *rule.times <= 0) continue;
        // With a period of 3, calls 1 and 2 fall through to later rules and call 3 fires. Calls
        // taken by an earlier rule are not counted here.
        if (rule.period > 1 && ++it->matchedCalls % rule.period != 0) continue;
        // Copied first, because `rule` refers into the vector and the erase below ends its life.
        FaultRule applied = rule;
        if (rule.times && --*rule.times == 0) rules_.erase(it);
        return applied;
    }
    return std::nullopt;
}

std::size_t FaultTable::callCount(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find({method, path});
    return found == calls_.end() ? 0 : found->second;
}

void FaultTable::noteParameters(const std::string& method, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::lock_guard lock(mutex_);
    auto& calls = parameters_[{method, path}];
    // The oldest call goes first, which keeps the rest in call order.
    if (calls.size() >= keptParameterCalls) calls.erase(calls.begin());
    calls.push_back(parameters);
}

std::vector<std::string> FaultTable::parameterValues(const std::string& method, const std::string& path,
                                                     const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> values;
    const auto found = parameters_.find({method, path});
    if (found == parameters_.end()) return values;
    for (const auto& call : found->second) {
        std::string value;
        for (const auto& [key, text] : call) {
            // The last of several equal keys wins. Keys are compared as they were sent, so a list
            // sent as "pid[]" is found only under that name.
            if (key == name) value = text;
        }
        values.push_back(std::move(value));
    }
    return values;
}

std::map<std::string, std::size_t> FaultTable::allCalls() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> result;
    for (const auto& [key, count] : calls_) result[key.first + " " + key.second] = count;
    return result;
}

void FaultTable::addBodyBytes(const std::string& method, const std::string& path, std::uint64_t received,
                              std::uint64_t sent) {
    std::lock_guard lock(mutex_);
    auto& bytes = bodyBytes_[{method, path}];
    bytes.first += received;
    bytes.second += sent;
}

std::pair<std::uint64_t, std::uint64_t> FaultTable::bodyBytes(const std::string& method,
                                                              const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = bodyBytes_.find({method, path});
    return found == bodyBytes_.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : found->second;
}

void FaultTable::setChunkSizeDocument(int status, std::string body) {
    std::lock_guard lock(mutex_);
    // Status and body change under one lock, so a reader never gets the status of one document
    // with the body of another.
    chunkSizeStatus_ = status;
    chunkSizeBody_ = std::move(body);
}

std::pair<int, std::string> FaultTable::chunkSizeDocument() const {
    std::lock_guard lock(mutex_);
    return {chunkSizeStatus_, chunkSizeBody_};
}

void FaultTable::setUpdateFeedDocument(int status, std::string body) {
    std::lock_guard lock(mutex_);
    updateFeedStatus_ = status;
    updateFeedBody_ = std::move(body);
}

std::pair<int, std::string> FaultTable::updateFeedDocument() const {
    std::lock_guard lock(mutex_);
    return {updateFeedStatus_, updateFeedBody_};
}

} // namespace korvana::emulator
