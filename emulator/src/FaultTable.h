#pragma once

#include <KorvanaEmulator/FaultRule.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::emulator {

// Injected fault rules, the count of calls and body bytes per method and
// route, and the chunk-size document the test-control route serves.
// Thread-safe: tests change it while the server's thread consults it.
class FaultTable {
public:
    void add(const FaultRule& rule);
    void clear();
    // Counts the call, then returns the first matching rule with calls left
    // (using up one of them), if any.
    std::optional<FaultRule> onCall(const std::string& method, const std::string& path);
    [[nodiscard]] std::size_t callCount(const std::string& method, const std::string& path) const;
    [[nodiscard]] std::map<std::string, std::size_t> allCalls() const;
    // Notes the query and form parameters of one call, for `parameterValues`.
    void noteParameters(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& parameters);
    // The values of one parameter in the calls seen for a method and route, in
    // call order (an empty text for a call without it); the latest
    // `keptParameterCalls` calls of each route are kept.
    [[nodiscard]] std::vector<std::string> parameterValues(const std::string& method, const std::string& path,
                                                           const std::string& name) const;
    static constexpr std::size_t keptParameterCalls = 1000;
    // Adds the body bytes of one call: received from the client and sent back.
    void addBodyBytes(const std::string& method, const std::string& path, std::uint64_t received,
                      std::uint64_t sent);
    // The body bytes of all calls so far: received and sent.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> bodyBytes(const std::string& method,
                                                                    const std::string& path) const;

    // The chunk-size document the test-control route serves: its status and body.
    void setChunkSizeDocument(int status, std::string body);
    [[nodiscard]] std::pair<int, std::string> chunkSizeDocument() const;

    // The software-update feed the test-control route serves: its status and body.
    void setUpdateFeedDocument(int status, std::string body);
    [[nodiscard]] std::pair<int, std::string> updateFeedDocument() const;

    static bool matches(const FaultRule& rule, const std::string& method, const std::string& path);

private:
    mutable std::mutex mutex_;
    struct Entry {
        FaultRule rule;
        int matchedCalls = 0;
    };
    std::vector<Entry> rules_;
    std::map<std::pair<std::string, std::string>, std::size_t> calls_;
    std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::pair<std::string, std::string>>>>
        parameters_;
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> bodyBytes_;
    int chunkSizeStatus_ = 200;
    std::string chunkSizeBody_ = R"({"size": 5})";
    int updateFeedStatus_ = 200;
    std::string updateFeedBody_ = R"({"version": "0.0.0"})";
};

} // namespace korvana::emulator
