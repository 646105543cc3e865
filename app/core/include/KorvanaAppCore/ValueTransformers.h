#pragma once

#include <KorvanaAppCore/Value.h>

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::app {

class StringTable;

/// What a transformer produces.
enum class ValueClass { string, number, image, colour };

/// The settings some transformers read, taken anew for every transformation.
struct TransformerSettings {
    bool backupAutomatically = false;
    std::optional<std::string> syncRoot;
    bool isAlreadyLaunched = false;
    bool backupImages = false;
    bool backupVideos = false;
    bool backupContacts = false;
    bool backupCalendars = false;
};

/// Where the transformers take settings, the time, texts and the locale from.
struct TransformerEnvironment {
    /// The current settings; when unset, the defaults of `TransformerSettings`.
    std::function<TransformerSettings()> settings;
    /// The current time; when unset, the system clock.
    std::function<common::Date()> now;
    /// The texts; null: the built-in table.
    std::shared_ptr<const StringTable> texts;
    /// ICU locale of date and percent texts ("en_US"); empty: the user's.
    std::string localeName;
    /// Time zone of date texts and of the daily backup time ("UTC",
    /// "Europe/Berlin"); empty: the system's.
    std::string timeZone;
};

/// Turns a model value into what a control shows. Transformers are called by
/// the window layer on the main thread; they hold no state that changes
/// during a transformation.
///
/// Input is checked before a transformer sees it: a text (also inside a list)
/// longer than `maximumTextSize` or not valid UTF-8 is logged (one line) and
/// treated as no value, so the transformer gives its fallback.
class ValueTransformer {
public:
    static constexpr std::size_t maximumTextSize = 1024 * 1024;

    virtual ~ValueTransformer();

    virtual ValueClass transformedValueClass() const = 0;
    virtual bool allowsReverseTransformation() const { return false; }

    Value transformedValue(const Value& value) const;
    /// Nothing for a transformer that does not reverse.
    Value reverseTransformedValue(const Value& value) const;

protected:
    virtual Value transform(const Value& value) const = 0;
    virtual Value reverseTransform(const Value& value) const;
};

/// The validity pop-up of the share window: a time to live in seconds and
/// the index of its choice in `daysValidLimits` (days; -1 is unlimited).
class ShareInfoTtlTransformer final : public ValueTransformer {
public:
    static constexpr std::int64_t dayInterval = 86400;

    ValueClass transformedValueClass() const override { return ValueClass::number; }
    bool allowsReverseTransformation() const override { return true; }

    const std::vector<std::int64_t>& daysValidLimits() const noexcept { return daysValidLimits_; }
    void setDaysValidLimits(std::vector<std::int64_t> limits) { daysValidLimits_ = std::move(limits); }

protected:
    Value transform(const Value& value) const override;
    Value reverseTransform(const Value& value) const override;

private:
    std::vector<std::int64_t> daysValidLimits_;
};

/// The download-limit pop-up of the share window: a limit and the index of
/// its choice in `maxDownloadLimits`.
class ShareInfoMaxDownloadsSelectionTransformer final : public ValueTransformer {
public:
    ValueClass transformedValueClass() const override { return ValueClass::number; }
    bool allowsReverseTransformation() const override { return true; }

    const std::vector<std::int64_t>& maxDownloadLimits() const noexcept { return maxDownloadLimits_; }
    void setMaxDownloadLimits(std::vector<std::int64_t> limits) { maxDownloadLimits_ = std::move(limits); }

protected:
    Value transform(const Value& value) const override;
    Value reverseTransform(const Value& value) const override;

private:
    std::vector<std::int64_t> maxDownloadLimits_;
};

/// The transformers by name, in the order of registration.
class ValueTransformerRegistry {
public:
    struct Entry {
        std::string name;
        std::shared_ptr<ValueTransformer> transformer;
    };

    /// One instance of each transformer, under its name. The share window's
    /// download transformer is registered by the share windows.
    static ValueTransformerRegistry registerValueTransformers(TransformerEnvironment environment = {});

    void add(std::string name, std::shared_ptr<ValueTransformer> transformer);
    /// The transformer registered under `name`; null when there is none.
    std::shared_ptr<ValueTransformer> find(std::string_view name) const;
    template <typename T>
    std::shared_ptr<T> find(std::string_view name) const
    {
        return std::dynamic_pointer_cast<T>(find(name));
    }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

} // namespace korvana::app
