#pragma once

#include <memory>
#include <string>

namespace korvana::sync {

class Item;

/// The error of hash construction and use. Every case but `unknown` carries a
/// value: a message, or for `hashNotFound` the item concerned.
class HashError {
public:
    enum class Kind {
        invalidHashFormat,
        invalidBlocksComposition,
        fileNotFound,
        wrongHashLevel,
        unfulfilledRequirement,
        hashNotFound,
        unexpectedSituation,
        unknown,
    };

    static HashError invalidHashFormat(std::string message) { return {Kind::invalidHashFormat, std::move(message)}; }
    static HashError invalidBlocksComposition(std::string message)
    {
        return {Kind::invalidBlocksComposition, std::move(message)};
    }
    static HashError fileNotFound(std::string message) { return {Kind::fileNotFound, std::move(message)}; }
    static HashError wrongHashLevel(std::string message) { return {Kind::wrongHashLevel, std::move(message)}; }
    static HashError unfulfilledRequirement(std::string message)
    {
        return {Kind::unfulfilledRequirement, std::move(message)};
    }
    static HashError hashNotFound(std::shared_ptr<const Item> forItem);
    static HashError unexpectedSituation(std::string message)
    {
        return {Kind::unexpectedSituation, std::move(message)};
    }
    static HashError unknown() { return {Kind::unknown, {}}; }

    Kind kind() const noexcept { return kind_; }
    /// The message of the cases that carry one; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    /// The item of `hashNotFound`; null otherwise.
    const std::shared_ptr<const Item>& item() const noexcept { return item_; }

    /// 1 to 7 by case (`hashNotFound` is 7, `unexpectedSituation` 6), -1 for `unknown`.
    int errorCode() const noexcept;
    /// Same case, whatever the carried values.
    bool isSameError(const HashError& other) const noexcept { return errorCode() == other.errorCode(); }

    /// "invalidHashFormat(<message>)", "hashNotFound(<item>)", "unknown".
    std::string description() const;

private:
    HashError(Kind kind, std::string message)
        : kind_(kind)
        , message_(std::move(message))
    {
    }

    Kind kind_;
    std::string message_;
    std::shared_ptr<const Item> item_;
};

} // namespace korvana::sync
