/*
 * Pins the mapping between item types and integers in both directions, as plain conversions and
 * through JSON. A changed number or a more lenient decoder fails here.
 */
#include <KorvanaCaching/ItemType.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace korvana::caching {
namespace {

TEST(ItemType, RawValuesRunAgainstTheCaseOrder)
{
    EXPECT_EQ(itemTypeFromRawValue(0), ItemType::directory);
    EXPECT_EQ(itemTypeFromRawValue(1), ItemType::file);
    EXPECT_EQ(itemTypeFromRawValue(2), std::nullopt);
    EXPECT_EQ(itemTypeFromRawValue(-1), std::nullopt);
    EXPECT_EQ(rawValue(ItemType::file), 1);
    EXPECT_EQ(rawValue(ItemType::directory), 0);
    // The position in the list is not the raw value: index 0 holds file, whose raw value is 1.
    EXPECT_EQ(allItemTypes[0], ItemType::file);
    EXPECT_EQ(allItemTypes[1], ItemType::directory);
}

TEST(ItemType, EncodesAsASingleIntegerAndDecodesItBack)
{
    EXPECT_EQ(nlohmann::json(ItemType::file).dump(), "1");
    EXPECT_EQ(nlohmann::json(ItemType::directory).dump(), "0");
    EXPECT_EQ(nlohmann::json::parse("1").get<ItemType>(), ItemType::file);
    EXPECT_EQ(nlohmann::json::parse("0").get<ItemType>(), ItemType::directory);
    // Inside a containing document too, as a record field would be.
    EXPECT_EQ(nlohmann::json::parse(R"({"t":[0,1]})").at("t").get<std::vector<ItemType>>(),
              (std::vector<ItemType>{ItemType::directory, ItemType::file}));
}

TEST(ItemType, DecodingRefusesAnythingButZeroOrOne)
{
    // 18446744073709551615 would turn into -1 if squeezed into a signed 64-bit integer, and the
    // JSON library's ordinary number conversions would take 1.0 and true as 1.
    for (const char* text : {"2", "-1", "18446744073709551615", "1.0", "0.0", "true", "false", "\"1\"", "null",
                             "[1]", "{}"}) {
        SCOPED_TRACE(text);
        // Parsing stays outside the throw check, so a syntax error cannot pass for a refusal.
        const auto json = nlohmann::json::parse(text);
        EXPECT_THROW((void)json.get<ItemType>(), nlohmann::json::exception);
    }
}

} // namespace
} // namespace korvana::caching
