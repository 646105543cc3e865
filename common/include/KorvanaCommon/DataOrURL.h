#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvana::common {

/// A payload that is either bytes held in memory or the content of a local
/// file. Built only through `fromData` and `fromURL`, so which one is meant is
/// never ambiguous.
class DataOrURL {
public:
    using Bytes = std::vector<std::uint8_t>;

    static DataOrURL fromData(Bytes data) { return DataOrURL(std::move(data)); }
    static DataOrURL fromURL(std::filesystem::path url) { return DataOrURL(std::move(url)); }

    /// The bytes when the payload is held in memory, otherwise null. The
    /// pointer lives as long as this object and is not changed by it.
    [[nodiscard]] const Bytes* data() const { return std::get_if<Bytes>(&storage_); }

    /// The file path when the payload is a file, otherwise nothing.
    [[nodiscard]] std::optional<std::filesystem::path> url() const
    {
        if (const auto* path = std::get_if<std::filesystem::path>(&storage_)) {
            return *path;
        }
        return std::nullopt;
    }

    /// The payload itself, for `std::visit`.
    [[nodiscard]] const std::variant<Bytes, std::filesystem::path>& storage() const { return storage_; }

    bool operator==(const DataOrURL&) const = default;

private:
    explicit DataOrURL(Bytes data)
        : storage_(std::in_place_type<Bytes>, std::move(data))
    {
    }
    explicit DataOrURL(std::filesystem::path url)
        : storage_(std::in_place_type<std::filesystem::path>, std::move(url))
    {
    }

    std::variant<Bytes, std::filesystem::path> storage_;
};

} // namespace korvana::common
