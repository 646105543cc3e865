#pragma once

#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

class AnyError;

/// Why an upload of the business upload queue failed. Two upload errors of the
/// same case count as the same kind (payloads are not compared).
class UploadError {
public:
    enum class Kind { unexpectedSituation, error, alreadyAdded, notFound, fileTooLarge, invalidStatus, insufficientStorage };

    static UploadError unexpectedSituation(std::string text);
    /// An inner error, or none.
    static UploadError error(std::optional<AnyError> inner);
    static UploadError alreadyAdded() { return UploadError(Kind::alreadyAdded); }
    static UploadError notFound() { return UploadError(Kind::notFound); }
    static UploadError fileTooLarge() { return UploadError(Kind::fileTooLarge); }
    static UploadError invalidStatus() { return UploadError(Kind::invalidStatus); }
    static UploadError insufficientStorage() { return UploadError(Kind::insufficientStorage); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    /// The inner error of `error`; null when there is none.
    const AnyError* inner() const noexcept { return inner_.get(); }

    static const char* caseName(Kind kind) noexcept;
    std::string description() const;

    friend bool operator==(const UploadError& a, const UploadError& b) noexcept { return a.kind_ == b.kind_; }

private:
    explicit UploadError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::shared_ptr<const AnyError> inner_;
};

} // namespace korvana::business
