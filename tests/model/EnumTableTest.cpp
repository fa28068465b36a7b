#include <gtest/gtest.h>

#include <cstdint>

#include "model/EnumTraits.h"

// Enumerations the count must see through: outside any named namespace, nested
// in a type, with case names that end in digits, on a small underlying type,
// with a single case, and declared inside a function.
namespace {
enum class Unnamed { first, second, third };
}  // namespace

namespace kavro::test {
namespace {

struct Holder {
    enum class Nested { a, b };
};
enum class Digits : uint8_t { contrast108, contrast115, area2, area4 };
enum class Single { only };

static_assert(enumCaseCount<Unnamed> == 3);
static_assert(enumCaseCount<Holder::Nested> == 2);
static_assert(enumCaseCount<Digits> == 4);
static_assert(enumCaseCount<Single> == 1);

constexpr auto widths = enumTable<Digits, int>({108, 115, 2, 4});
static_assert(widths.size() == 4 && widths[static_cast<size_t>(Digits::area2)] == 2);

TEST(EnumTable, CountsTheCasesOfAnEnumerationDeclaredInAFunction) {
    enum class Local { x, y, z, w, v };
    EXPECT_EQ(enumCaseCount<Local>, 5u);
}

}  // namespace
}  // namespace kavro::test
