#pragma once

// One file for the REST client's upload, from memory: what tests and
// benchmarks store in the service emulator.

#include <KorvanaAPI/UploadModels.h>

#include <optional>
#include <string>
#include <utility>

namespace korvana::api::testing {

struct MemoryFileUpload : FileUploadInfoProtocol {
    std::string fileName;
    Bytes content;

    MemoryFileUpload(std::string name, Bytes body) : fileName(std::move(name)), content(std::move(body)) {}
    std::optional<Bytes> data() const override { return content; }
    std::optional<FileURL> url() const override { return std::nullopt; }
    std::optional<Date> modificationDate() const override { return std::nullopt; }
    std::optional<Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return fileName; }
    std::string identifier() const override { return fileName; }
    std::optional<std::string> onExist() const override { return std::nullopt; }
    AccessTokenScope accessTokenScope() const override { return AccessTokenScope::userSpace(); }
};

} // namespace korvana::api::testing
