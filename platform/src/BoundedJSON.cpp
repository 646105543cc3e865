#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

namespace korvana::platform {

namespace {

using Json = nlohmann::json;

/// Builds the value as the library's own parser does, and stops the parse
/// as soon as one container too many is open.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& root, std::size_t maximumDepth, JSONArrayStream* stream = nullptr)
        : builder_(root, /*allow_exceptions=*/false)
        , root_(root)
        , maximumDepth_(maximumDepth)
        , stream_(stream)
    {
        if (stream_ != nullptr) {
            stream_->restart();
        }
    }

    bool null() { return value(builder_.null()); }
    bool boolean(bool value) { return this->value(builder_.boolean(value)); }
    bool number_integer(Json::number_integer_t value) { return this->value(builder_.number_integer(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return this->value(builder_.number_unsigned(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& text)
    {
        return this->value(builder_.number_float(value, text));
    }
    bool string(Json::string_t& value) { return this->value(builder_.string(value)); }
    bool binary(Json::binary_t& value) { return this->value(builder_.binary(value)); }
    bool key(Json::string_t& value)
    {
        // A key at the first level is one of the top-level object's.
        if (stream_ != nullptr && depth_ == 1 && value == stream_->key()) {
            stream_->restart();
            streamKeyPending_ = true;
        }
        return builder_.key(value);
    }

    bool start_object(std::size_t elements)
    {
        streamKeyPending_ = false;
        return enter() && builder_.start_object(elements);
    }
    bool end_object()
    {
        --depth_;
        return elementEnded(builder_.end_object());
    }
    bool start_array(std::size_t elements)
    {
        const bool streamed = streamKeyPending_;
        streamKeyPending_ = false;
        if (!enter() || !builder_.start_array(elements)) {
            return false;
        }
        if (streamed) {
            // The builder keeps the array as the key's value: it stays there,
            // empty, while its elements are handed on.
            streamed_ = &root_[stream_->key()];
        }
        return true;
    }
    bool end_array()
    {
        if (streamed_ != nullptr && depth_ == streamedDepth) {
            streamed_ = nullptr;
        }
        --depth_;
        return elementEnded(builder_.end_array());
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Json::exception& error)
    {
        failure_ = error.what();
        return false;
    }

    std::string failure() const
    {
        if (!failure_.empty()) {
            return failure_;
        }
        return "JSON nested deeper than " + std::to_string(maximumDepth_) + " levels";
    }

private:
    /// The depth of the streamed array: the top-level object holds it.
    static constexpr std::size_t streamedDepth = 2;

    bool enter() { return ++depth_ <= maximumDepth_; }

    /// After a value that is no container: an element of the streamed array
    /// is handed on at once.
    bool value(bool built)
    {
        streamKeyPending_ = false;
        return elementEnded(built);
    }

    /// After a value or the end of a container: when it completed an element
    /// of the streamed array, the element leaves the array for the stream.
    bool elementEnded(bool built)
    {
        if (built && streamed_ != nullptr && depth_ == streamedDepth && !streamed_->empty()) {
            auto& elements = streamed_->get_ref<Json::array_t&>();
            Json element = std::move(elements.back());
            elements.pop_back();
            stream_->element(std::move(element));
        }
        return built;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    Json& root_;
    const std::size_t maximumDepth_;
    JSONArrayStream* const stream_;
    bool streamKeyPending_ = false;
    Json* streamed_ = nullptr;
    std::size_t depth_ = 0;
    std::string failure_;
};

template <class Iterator>
std::expected<Json, std::string> parse(Iterator first, Iterator last, std::size_t maximumDepth,
                                       JSONArrayStream* stream = nullptr)
{
    Json root;
    DepthLimitedBuilder builder(root, maximumDepth, stream);
    if (!Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/true)) {
        return std::unexpected(builder.failure());
    }
    return root;
}

} // namespace

std::expected<Json, std::string> parseBoundedJSON(std::string_view text, std::size_t maximumDepth)
{
    return parse(text.data(), text.data() + text.size(), maximumDepth);
}

std::expected<Json, std::string> parseBoundedJSON(std::span<const std::uint8_t> bytes, std::size_t maximumDepth)
{
    return parse(bytes.data(), bytes.data() + bytes.size(), maximumDepth);
}

std::expected<Json, std::string> parseBoundedJSON(std::span<const std::uint8_t> bytes, JSONArrayStream& stream,
                                                  std::size_t maximumDepth)
{
    return parse(bytes.data(), bytes.data() + bytes.size(), maximumDepth, &stream);
}

} // namespace korvana::platform
