/*
 * Checks the one-line text form of objects, "<Type: label=value, ...>", built either from a name
 * and a field list or from an object that supplies both through descriptionTypeName and
 * describeFields.
 */
#include <KorvanaCommon/ObjectDescriptor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvana::common::ObjectDescriptor;

namespace {

// Describes itself through the two member functions that describe calls. The type name is a fixed
// text and does not follow T.
template <class T>
struct Pair {
    T first;
    T second;

    std::string descriptionTypeName() const { return "Pair<Int>"; }
    std::vector<ObjectDescriptor::Field> describeFields() const { return {{"first", first}, {"second", second}}; }
};

struct Empty {
    std::string descriptionTypeName() const { return "Empty"; }
    std::vector<ObjectDescriptor::Field> describeFields() const { return {}; }
};

} // namespace

TEST(ObjectDescriptor, WritesTypeAndLabelledFieldsInOrder)
{
    EXPECT_EQ(ObjectDescriptor::describe("Point", {{"x", 1}, {"y", 2}}), "<Point: x=1, y=2>");
    EXPECT_EQ(ObjectDescriptor::describe(Pair<int>{3, 4}), "<Pair<Int>: first=3, second=4>");
    // A whole double keeps its ".0", and text is written without quotes even if it contains a
    // space.
    EXPECT_EQ(ObjectDescriptor::describe("Item", {{"name", std::string("a b")}, {"size", 1.0}, {"dir", false}}),
              "<Item: name=a b, size=1.0, dir=false>");
}

TEST(ObjectDescriptor, EdgeCases)
{
    // The colon and the space after it stay even when there are no fields.
    EXPECT_EQ(ObjectDescriptor::describe(Empty{}), "<Empty: >");
    EXPECT_EQ(ObjectDescriptor::describe("Empty", {}), "<Empty: >");
    EXPECT_EQ(ObjectDescriptor::describeElements("Array<Int>", std::vector<int>{1, 2}),
              "<Array<Int>: unknown=1, unknown=2>");
    EXPECT_EQ(ObjectDescriptor::describeElements("Array<Int>", std::vector<int>{}), "<Array<Int>: >");
    EXPECT_EQ(ObjectDescriptor::describe("Mixed", {{"a", 1}, ObjectDescriptor::Field::unlabeled("b")}),
              "<Mixed: a=1, unknown=b>");
}
