/*
 * Turns model values into the texts, images, colours and flags of the interface, through
 * transformers looked up by name. registerValueTransformers builds one Context, and
 * makeTransformers gives it to the rules that need texts, settings, time or formatters. Texts and
 * settings are fetched at each transformation, while the formatters are fixed when the Context is
 * built. Input in either direction passes through checkedInput before a rule sees it. The two
 * share transformers with selection lists are classes of their own, because they also convert back
 * from an index.
 */
#include <KorvanaAppCore/ValueTransformers.h>

#include "DateTexts.h"

#include <KorvanaAppCore/BackupStatus.h>
#include <KorvanaAppCore/InputChecks.h>
#include <KorvanaAppCore/InterfaceModels.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAppTexts/TextFormat.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaCommon/KorvanaByteFormatter.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/Progress.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace korvana::app {

namespace {

platform::LogChannel& transformersLog()
{
    static const auto channel = platform::Logger::channel("GUI", platform::LogVerbosity::warnings);
    return *channel;
}

/// Why a text may not reach a transformer; none when it may.
const char* textProblem(const std::string& text)
{
    if (text.size() > ValueTransformer::maximumTextSize) {
        return "too long";
    }
    if (!isValidUtf8(text)) {
        return "not UTF-8";
    }
    return nullptr;
}

// Returns the first problem found, or null. The elements of a list are checked, but a list inside
// a list is not entered, which bounds the recursion.
const char* inputProblem(const Value& value, int depth = 0)
{
    if (const auto* text = value.get<std::string>()) {
        return textProblem(*text);
    }
    if (const auto* list = value.get<Value::List>()) {
        if (depth > 0) {
            return nullptr;
        }
        for (const Value& element : *list) {
            if (const char* problem = inputProblem(element, depth + 1)) {
                return problem;
            }
        }
    }
    return nullptr;
}

// One bad text in a list discards the whole list. The log gets the reason and not the text, which
// may be overlong or not printable.
Value checkedInput(const Value& value)
{
    if (const char* problem = inputProblem(value)) {
        transformersLog().warning("A value transformer was given a text that is {}; it is treated as no value",
                                  problem);
        return Value{};
    }
    return value;
}

using Transform = std::function<Value(const Value&)>;

/// A one-way transformer made of its result class and its rule.
class RuleTransformer final : public ValueTransformer {
public:
    RuleTransformer(ValueClass resultClass, Transform rule) : resultClass_(resultClass), rule_(std::move(rule)) {}

    ValueClass transformedValueClass() const override { return resultClass_; }

protected:
    Value transform(const Value& value) const override { return rule_(value); }

private:
    ValueClass resultClass_;
    Transform rule_;
};

/// What the rules share: texts, settings, time and the formatters.
struct Context {
    explicit Context(TransformerEnvironment environment)
        : env(std::move(environment))
        , dates(env.localeName, env.timeZone)
    {
    }

    // Made anew at each call from the shared table; without a table the built-in texts are used.
    LocalizationController texts() const { return env.texts ? LocalizationController(env.texts) : LocalizationController(); }
    // Read at each call, so a changed setting shows at the next transformation. Without a reader
    // the default settings apply.
    TransformerSettings settings() const { return env.settings ? env.settings() : TransformerSettings{}; }
    common::Date now() const { return env.now ? env.now() : std::chrono::system_clock::now(); }

    // Has to stay the first member: members are initialised in the order of their declaration, and
    // dates and bytes are built from it.
    TransformerEnvironment env;
    DateTexts dates;
    common::KorvanaByteFormatter bytes{common::KorvanaByteFormatter::Options::valueAndUnit,
                                       env.localeName.empty() ? std::nullopt : std::optional(env.localeName)};
};

// Ignores slashes at the end: "/a/b/" gives "b" and "name" gives "name". A path of slashes alone
// gives "/", and an empty one stays empty.
std::string lastPathComponent(const std::string& path)
{
    std::size_t end = path.size();
    // Stops at one character, so that the root's own slash is kept.
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const std::string_view trimmed(path.data(), end);
    if (trimmed == "/") {
        return "/";
    }
    const std::size_t slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

/// The texts of a list of limits; none when an element is no whole number.
Value limitTexts(const Value& value, const std::string& unlimitedText)
{
    const auto* list = value.get<Value::List>();
    if (list == nullptr) {
        return {};
    }
    Value::List texts;
    texts.reserve(list->size());
    for (const Value& element : *list) {
        // Asks for the integer itself, so a flag or a real counts as no whole number. One such
        // element discards the whole list, which keeps the texts in step with the positions of the
        // limits.
        const auto* number = element.get<std::int64_t>();
        if (number == nullptr) {
            return {};
        }
        texts.emplace_back(*number == business::KvFacadeConstants::unlimitedValue ? unlimitedText
                                                                                   : std::to_string(*number));
    }
    return texts;
}

// Looks at the leading bytes alone, so a picture that is damaged further on still passes.
bool isKnownImageData(const Value::Bytes& data)
{
    const auto startsWith = [&data](std::initializer_list<std::uint8_t> signature) {
        // The size is compared first, since std::equal would otherwise read past the end of short
        // data.
        return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
    };
    return startsWith({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}) || startsWith({0xFF, 0xD8, 0xFF}) ||
           startsWith({'G', 'I', 'F', '8'}) || startsWith({'B', 'M'});
}

/// The text of a backup status by the rule most status texts share: the date
/// of a success, the failed or skipped label otherwise.
std::string latestStatusText(const BackupStatus& status, const Context& context, const LocalizationController& texts)
{
    switch (status.kind) {
    // A success without a date is shown with a default-constructed one.
    case BackupStatus::Kind::succeeded: return context.dates.longDateText(status.date.value_or(common::Date{}));
    case BackupStatus::Kind::failedAt:
    case BackupStatus::Kind::failed: return texts.brLabelLatestBackupFailed();
    case BackupStatus::Kind::skippedAt:
    case BackupStatus::Kind::skipped: return texts.brLabelLatestBackupSkipped();
    }
    return "-";
}

// The pointer leads into the model that the value holds, so it may be used only while that model
// lives. No model and an empty pointer both give null.
const BackupStatus* backupStatusOf(const Value& value)
{
    const auto* model = value.get<std::shared_ptr<const ObjCBackupStatus>>();
    return model != nullptr && *model ? &(*model)->backupStatus.get() : nullptr;
}

// Finds models stored as pointers to const, the form in which the value has to hold them. As
// above, the result does not own the model.
template <typename T>
const T* modelOf(const Value& value)
{
    const auto* model = value.get<std::shared_ptr<const T>>();
    return model != nullptr ? model->get() : nullptr;
}

// Progress is stored as a pointer to non-const, a different type to Value, so modelOf would not
// find it.
const platform::Progress* progressOf(const Value& value)
{
    const auto* progress = value.get<std::shared_ptr<platform::Progress>>();
    return progress != nullptr ? progress->get() : nullptr;
}

// Gives none when the value is no date, when no next occurrence is found or when automatic backup
// is off. The callers put "-" in its place.
std::optional<std::string> nextBackupText(const Value& value, const Context& context)
{
    const auto* date = value.get<common::Date>();
    if (date == nullptr) {
        return std::nullopt;
    }
    const auto next = context.dates.nextDailyOccurrence(*date, context.now());
    if (!next || !context.settings().backupAutomatically) {
        return std::nullopt;
    }
    return context.dates.longDateText(*next);
}

Value boolean(bool value)
{
    return Value(value);
}

// Pairs each name with its transformer. Rules that use the context capture the shared pointer, so
// it lives as long as one of them does.
std::vector<std::pair<std::string, std::shared_ptr<ValueTransformer>>> makeTransformers(
    const std::shared_ptr<const Context>& c)
{
    using VC = ValueClass;
    const auto rule = [](VC resultClass, Transform transform) -> std::shared_ptr<ValueTransformer> {
        return std::make_shared<RuleTransformer>(resultClass, std::move(transform));
    };
    // Fills the processed size first and the full size second, so the format has to expect them in
    // this order.
    const auto progressText = [c](const ObjCBackupProgress& progress, std::string format) {
        return formatText(format, {c->bytes.string(progress.processedSize.get()), c->bytes.string(progress.size.get())});
    };
    // Makes the rule for one direction; the flag is fixed when the table is built. Without a
    // progress the text says that no details are available.
    const auto queueCount = [c](bool downloads) {
        return [c, downloads](const Value& value) -> Value {
            const LocalizationController texts = c->texts();
            if (const auto* progress = progressOf(value)) {
                return formatText(downloads ? texts.mbMenuItemDownloadQueueCount() : texts.mbMenuItemUploadQueueCount(),
                                  {progress->completedUnitCount(), progress->totalUnitCount()});
            }
            return downloads ? texts.mbMenuItemDownloadQueueCountDetailsNotAvailable()
                             : texts.mbMenuItemUploadQueueCountDetailsNotAvailable();
        };
    };
    // Shared by the plain text check and the encryption password check. A value that is no text
    // counts as empty.
    const auto isNotEmpty = [](const Value& value) -> Value {
        const auto* text = value.get<std::string>();
        return boolean(text != nullptr && !text->empty());
    };

    return {
        {"ProductVersionTransformer", rule(VC::string, [c](const Value& value) -> Value {
             // A value that is no text is handed back unchanged, without the label around it.
             const auto* text = value.get<std::string>();
             return text ? Value(formatText(c->texts().geLabelVersion(), {*text})) : value;
         })},
        {"BackupItemsTransformer", rule(VC::string, [c](const Value&) -> Value {
             // The input is ignored; the text follows from the settings alone.
             const TransformerSettings settings = c->settings();
             const LocalizationController texts = c->texts();
             std::string result;
             const auto append = [&result](bool selected, const std::string& text) {
                 if (selected) {
                     // The separator goes before each text but the first, so two selected items A
                     // and C give "A, C". With nothing selected the result is "-".
                     result += result.empty() ? text : ", " + text;
                 }
             };
             append(settings.backupImages, texts.brCheckBoxPhotos());
             append(settings.backupVideos, texts.brCheckBoxVideos());
             append(settings.backupContacts, texts.brCheckBoxContacts());
             append(settings.backupCalendars, texts.brCheckBoxCalendars());
             return result.empty() ? std::string("-") : result;
         })},
        {"NextBackupDateTransformer", rule(VC::string, [c](const Value& value) -> Value {
             return nextBackupText(value, *c).value_or("-");
         })},
        {"LatestBackupStatusTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const BackupStatus* status = backupStatusOf(value);
             return status ? latestStatusText(*status, *c, c->texts()) : std::string("-");
         })},
        {"QuotaOverviewTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const LocalizationController texts = c->texts();
             // The used amount comes before the overall one. A value that is no quota gives the
             // text for missing details.
             if (const auto* quota = modelOf<ObjCQuota>(value)) {
                 return formatText(texts.geLabelStorageUsed(), {c->bytes.string(quota->used), c->bytes.string(quota->overall)});
             }
             return texts.geLabelStorageDetailsNotAvailable();
         })},
        {"UserButtonTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const LocalizationController texts = c->texts();
             // Only the presence of a value counts, whatever its type.
             return value.isNothing() ? texts.geButtonSignIn() : texts.geButtonSignOut();
         })},
        {"UserNameTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const auto* user = modelOf<ObjCUser>(value);
             if (user == nullptr) {
                 return value;
             }
             // The mail address stands in for an empty name, and an empty text for a missing
             // address.
             const std::string name = !user->name().empty() ? user->name() : user->mailAddress.get().value_or("");
             return formatText(c->texts().geLabelUserName(), {name});
         })},
        {"SelectiveSyncButtonTransformer", rule(VC::number, [c](const Value& value) -> Value {
             const auto* flag = value.get<bool>();
             // A true flag or no flag gives false. A false flag leaves the decision to the
             // isAlreadyLaunched setting.
             if (flag == nullptr || *flag) {
                 return boolean(false);
             }
             return boolean(c->settings().isAlreadyLaunched);
         })},
        {"PathToImageTransformer", rule(VC::image, [](const Value& value) -> Value {
             // A text is taken as a path without looking at the disk. Anything else gives the
             // caution picture.
             if (const auto* path = value.get<std::string>()) {
                 return ImageRef{ImageRef::Kind::fileIcon, *path, 16, {}};
             }
             return ImageRef{ImageRef::Kind::named, ImageRef::cautionName, 0, {}};
         })},
        {"PathToLastPathComponentTransformer", rule(VC::string, [](const Value& value) -> Value {
             const auto* path = value.get<std::string>();
             return path ? Value(lastPathComponent(*path)) : value;
         })},
        {"ShareViaEmailTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const auto* text = value.get<std::string>();
             return text ? Value(formatText(c->texts().shItemLabelShareViaEmail(), {*text})) : value;
         })},
        {"ShareInfoMaxDownloadsLimitTransformer", rule(VC::string, [c](const Value& value) -> Value {
             return limitTexts(value, c->texts().shItemMenuItemMaximumDownloadsUnlimited());
         })},
        {"ShareInfoMaxDownloadsSelectionTransformer", std::make_shared<ShareInfoMaxDownloadsSelectionTransformer>()},
        {"ShareInfoPasswordTransformer", rule(VC::image, [](const Value& value) -> Value {
             // Flags, whole numbers and reals are accepted: true reads as 1.0 and gives the closed
             // lock, 0 and 2 give the open one. A value without a number gives an empty image.
             const auto number = value.doubleValue();
             if (!number) {
                 return ImageRef{};
             }
             return ImageRef{ImageRef::Kind::named, *number == 1.0 ? ImageRef::lockLockedName : ImageRef::lockUnlockedName, 0, {}};
         })},
        {"ShareInfoTtlTransformer", std::make_shared<ShareInfoTtlTransformer>()},
        {"ShareInfoDaysValidLimitTransformer", rule(VC::string, [c](const Value& value) -> Value {
             return limitTexts(value, c->texts().shItemMenuItemDaysValidUnlimited());
         })},
        {"StringHasValidEmailsTransformer", rule(VC::number, [](const Value& value) -> Value {
             // The addresses are joined with commas and checked as one list, so a single bad one
             // makes the result false. An element that is no text ends the check at once.
             const auto* list = value.get<Value::List>();
             if (list == nullptr) {
                 return boolean(false);
             }
             std::string joined;
             for (std::size_t i = 0; i < list->size(); ++i) {
                 const auto* text = (*list)[i].get<std::string>();
                 if (text == nullptr) {
                     return boolean(false);
                 }
                 joined += i == 0 ? *text : "," + *text;
             }
             return boolean(isValidEmailAddressList(joined));
         })},
        {"StringIsNotEmptyTransformer", rule(VC::number, isNotEmpty)},
        {"StringIsValidPasswordTransformer", rule(VC::number, [](const Value& value) -> Value {
             const auto* text = value.get<std::string>();
             return boolean(text != nullptr && isValidSharePassword(*text));
         })},
        {"StringIsValidEncryptionPasswordTransformer", rule(VC::number, isNotEmpty)},
        {"DataToImageTransformer", rule(VC::image, [](const Value& value) -> Value {
             const auto* data = value.get<Value::Bytes>();
             // Data that starts with none of the known signatures gives no value instead of an
             // image that could not be drawn.
             if (data == nullptr || !isKnownImageData(*data)) {
                 return {};
             }
             return ImageRef{ImageRef::Kind::data, {}, 0, *data};
         })},
        {"CreateBackupProgressTransformer", rule(VC::string, [c, progressText](const Value& value) -> Value {
             // Takes two kinds of input: a backup progress gives its sizes, and a plain progress
             // gives a percentage. If no percentage can be formed, the result is no value.
             if (const auto* progress = modelOf<ObjCBackupProgress>(value)) {
                 return progressText(*progress, c->texts().brLabelBackupProgress());
             }
             if (const auto* progress = progressOf(value)) {
                 const auto percent = c->dates.percentText(progress->fractionCompleted());
                 if (!percent) {
                     return {};
                 }
                 return formatText(c->texts().brLabelBackupPreviewProgress(), {*percent});
             }
             return {};
         })},
        {"BackupProgressTransformer", rule(VC::string, [c, progressText](const Value& value) -> Value {
             const LocalizationController texts = c->texts();
             // Without a backup progress the general text is shown, where the transformer before
             // this one gives no value.
             if (const auto* progress = modelOf<ObjCBackupProgress>(value)) {
                 return progressText(*progress, texts.brLabelRestoreProgress());
             }
             return texts.brLabelGenericRestoreProgress();
         })},
        {"BackupDateStatusTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const BackupStatus* status = backupStatusOf(value);
             if (status == nullptr) {
                 return std::string("-");
             }
             const LocalizationController texts = c->texts();
             // A closure, so the date is formatted only for the kinds that show it. Here failedAt
             // and skippedAt name their date, which latestStatusText leaves out.
             const auto dateText = [&] { return c->dates.longDateText(status->date.value_or(common::Date{})); };
             switch (status->kind) {
             case BackupStatus::Kind::failedAt: return formatText(texts.brLabelBackupDateFailed(), {dateText()});
             case BackupStatus::Kind::skippedAt: return formatText(texts.brLabelBackupDateSkipped(), {dateText()});
             case BackupStatus::Kind::succeeded: return dateText();
             case BackupStatus::Kind::failed: return texts.brLabelLatestBackupFailed();
             case BackupStatus::Kind::skipped: return texts.brLabelLatestBackupSkipped();
             }
             return std::string("-");
         })},
        {"BackupLatestStatusTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const LocalizationController texts = c->texts();
             // A missing status still gets the label, with "-" in the place of the text.
             const BackupStatus* status = backupStatusOf(value);
             return formatText(texts.mbMenuItemLatestBackup(), {status ? latestStatusText(*status, *c, texts) : "-"});
         })},
        {"BackupNextTransformer", rule(VC::string, [c](const Value& value) -> Value {
             return formatText(c->texts().mbMenuItemNextBackup(), {nextBackupText(value, *c).value_or("-")});
         })},
        {"RelativeToAbsolutePathTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const auto* path = value.get<std::string>();
             if (path == nullptr) {
                 return value;
             }
             // The parts are joined as they are, so the path has to bring its leading slash:
             // "/sync" and "/docs" give "/sync/docs/". Without a sync root the relative path is
             // returned unchanged.
             const auto syncRoot = c->settings().syncRoot;
             return syncRoot ? Value(*syncRoot + *path + "/") : value;
         })},
        {"DownloadQueueCountTransformer", rule(VC::string, queueCount(true))},
        {"UploadQueueCountTransformer", rule(VC::string, queueCount(false))},
        {"ErrorColorTransformer", rule(VC::colour, [](const Value& value) -> Value {
             // A value that is no flag gets the normal label colour, like false.
             const auto* flag = value.get<bool>();
             return flag != nullptr && *flag ? Colour::systemRed : Colour::label;
         })},
        {"RemoteActivityDateTransformer", rule(VC::string, [c](const Value& value) -> Value {
             const auto* date = value.get<common::Date>();
             return std::string("Last Remote Activity: ") + (date ? c->dates.mediumDateText(*date) : std::string("-"));
         })},
    };
}

} // namespace

ValueTransformer::~ValueTransformer() = default;

// The common way in for callers: the subclasses' rules get the checked value, not the original.
Value ValueTransformer::transformedValue(const Value& value) const
{
    return transform(checkedInput(value));
}

Value ValueTransformer::reverseTransformedValue(const Value& value) const
{
    // Asked before the input is checked, so a one-way transformer gives no value and logs nothing.
    if (!allowsReverseTransformation()) {
        return {};
    }
    return reverseTransform(checkedInput(value));
}

// The default for transformers that do not convert back.
Value ValueTransformer::reverseTransform(const Value&) const
{
    return {};
}

// Turns a lifetime into the position of its number of days in daysValidLimits_. A value without a
// number selects position 0, while a number of days that is not in the list gives no value.
Value ShareInfoTtlTransformer::transform(const Value& value) const
{
    const auto seconds = value.doubleValue();
    // doubleValue would read a flag as 0 or 1, so flags are turned away separately.
    if (!seconds || value.get<bool>() != nullptr) {
        return std::int64_t{0};
    }
    // integerValue accepts the same types as doubleValue, so it holds a number here. The unlimited
    // marker is compared before the division, which would destroy it.
    std::int64_t days = *value.integerValue();
    if (days != business::KvFacadeConstants::unlimitedValue) {
        // Rounds to the nearest day: 1.4 intervals give 1 day, 1.5 give 2.
        const double rounded = std::round(*seconds / static_cast<double>(dayInterval));
        // Infinite or huge results cannot be cast to an integer, so they become 0 and then 1 day.
        days = std::isfinite(rounded) && std::fabs(rounded) < 9.2e18 ? static_cast<std::int64_t>(rounded) : 0;
        // A lifetime of less than half a day still counts as one day.
        if (days == 0) {
            days = 1;
        }
    }
    const auto found = std::ranges::find(daysValidLimits_, days);
    if (found == daysValidLimits_.end()) {
        return {};
    }
    return static_cast<std::int64_t>(found - daysValidLimits_.begin());
}

// Turns a position back into a lifetime. With 7 days at a position the result is 7 * dayInterval,
// for which transform finds the same position again.
Value ShareInfoTtlTransformer::reverseTransform(const Value& value) const
{
    const auto* index = value.get<std::int64_t>();
    // The negative test comes first, because a negative index would become a huge number in the
    // unsigned comparison. An index outside the list gives -1.
    if (index == nullptr || *index < 0 || static_cast<std::uint64_t>(*index) >= daysValidLimits_.size()) {
        return std::int64_t{-1};
    }
    const std::int64_t days = daysValidLimits_[static_cast<std::size_t>(*index)];
    // The marker is returned as it is; multiplied it would no longer be recognised as unlimited.
    if (days == business::KvFacadeConstants::unlimitedValue) {
        return days;
    }
    return days * dayInterval;
}

// Finds the position of a download limit. Unlike the lifetime above, a limit that is not in the
// list selects position 0. A real loses its fraction first, so 5.9 is looked up as 5.
Value ShareInfoMaxDownloadsSelectionTransformer::transform(const Value& value) const
{
    const auto limit = value.integerValue();
    if (!limit || value.get<bool>() != nullptr) {
        return std::int64_t{0};
    }
    const auto found = std::ranges::find(maxDownloadLimits_, *limit);
    if (found == maxDownloadLimits_.end()) {
        return std::int64_t{0};
    }
    return static_cast<std::int64_t>(found - maxDownloadLimits_.begin());
}

// Accepts an integer index within the list and returns the limit stored there; anything else gives
// -1.
Value ShareInfoMaxDownloadsSelectionTransformer::reverseTransform(const Value& value) const
{
    const auto* index = value.get<std::int64_t>();
    if (index == nullptr || *index < 0 || static_cast<std::uint64_t>(*index) >= maxDownloadLimits_.size()) {
        return std::int64_t{-1};
    }
    return maxDownloadLimits_[static_cast<std::size_t>(*index)];
}

ValueTransformerRegistry ValueTransformerRegistry::registerValueTransformers(TransformerEnvironment environment)
{
    const auto context = std::make_shared<const Context>(std::move(environment));
    ValueTransformerRegistry registry;
    // The table is a temporary that lives until the loop ends and is used nowhere else, so names
    // and transformers can be moved out of it.
    for (auto& [name, transformer] : makeTransformers(context)) {
        registry.add(std::move(name), std::move(transformer));
    }
    return registry;
}

// Appends without looking for an entry of the same name.
void ValueTransformerRegistry::add(std::string name, std::shared_ptr<ValueTransformer> transformer)
{
    entries_.push_back(Entry{std::move(name), std::move(transformer)});
}

// Searches in the order of adding, so the first of two entries with one name is found. An unknown
// name gives null, which callers have to test.
std::shared_ptr<ValueTransformer> ValueTransformerRegistry::find(std::string_view name) const
{
    for (const Entry& entry : entries_) {
        if (entry.name == name) {
            return entry.transformer;
        }
    }
    return nullptr;
}

} // namespace korvana::app
