#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

namespace korvana::platform {

namespace {

using Json = nlohmann::json;

/// Builds the value as the library's own parser does, and stops the parse
/// as soon as one container too many is open.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& root, std::size_t maximumDepth)
        : builder_(root, /*allow_exceptions=*/false)
        , maximumDepth_(maximumDepth)
    {
    }

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text)
    {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    bool key(Json::string_t& value) { return builder_.key(value); }

    bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
    bool end_object()
    {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
    bool end_array()
    {
        --depth_;
        return builder_.end_array();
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
    bool enter() { return ++depth_ <= maximumDepth_; }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    const std::size_t maximumDepth_;
    std::size_t depth_ = 0;
    std::string failure_;
};

template <class Iterator>
std::expected<Json, std::string> parse(Iterator first, Iterator last, std::size_t maximumDepth)
{
    Json root;
    DepthLimitedBuilder builder(root, maximumDepth);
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

} // namespace korvana::platform
