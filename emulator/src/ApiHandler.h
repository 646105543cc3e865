#pragma once

#include "Accounts.h"
#include "Storage.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::emulator {

// A file opened for an answer; closed when the last holder lets go.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// One REST call as the network layer hands it over.
struct ApiRequest {
    std::string method;                             // "GET", "POST", ...
    std::string path;                               // route below the API prefix: "file", "dir"
    std::map<std::string, std::string> parameters;  // query, plus a form body
    std::optional<std::string> authorization;       // the Authorization header
    std::optional<std::string> range;               // the Range header
    std::optional<std::filesystem::path> bodyFile;  // raw upload body, already on disk
};

// The answer: a JSON (or other) text body, or a range of an open file.
struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<OpenFile> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;

    [[nodiscard]] std::uint64_t bodySize() const { return file ? fileLength : body.size(); }
};

// The service's REST logic over accounts and storage, independent of the
// network. Thread-safe: one lock serialises every call.
class ApiHandler {
public:
    explicit ApiHandler(std::filesystem::path blobFolder);

    ApiResponse handle(const ApiRequest& request);

    std::string addUser(const std::string& name);
    std::string issueToken(const std::string& userId, const std::string& scope,
                           std::optional<std::chrono::seconds> lifetime);
    void expireToken(const std::string& token);
    std::optional<std::string> fileContent(const std::string& userId, const std::string& path) const;
    std::filesystem::path newTemporaryPath();

    // {"code": "<status>", "msg": message}: the error body of the service.
    static ApiResponse error(int status, const std::string& message);

private:
    ApiResponse handleFile(const std::string& owner, const ApiRequest& request);
    ApiResponse handleDirectory(const std::string& owner, const ApiRequest& request);
    ApiResponse download(const std::string& owner, const ApiRequest& request);
    ApiResponse upload(const std::string& owner, const ApiRequest& request, bool replaceOnly);
    ApiResponse patch(const std::string& owner, const ApiRequest& request);
    ApiResponse listDirectory(const std::string& owner, const ApiRequest& request);
    ApiResponse createDirectory(const std::string& owner, const ApiRequest& request);
    ApiResponse removeItem(const std::string& owner, const ApiRequest& request, bool directory);

    StorageResult<StoredItem> addressedItem(const std::string& owner, const ApiRequest& request) const;
    nlohmann::json itemJson(const StoredItem& item) const;

    mutable std::mutex mutex_;
    Accounts accounts_;
    Storage storage_;
};

} // namespace korvana::emulator
