#include "value.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(Value, CopiedArraySharesObjectsButNotNestedArrays)
{
    auto object = ObjectValue::make("thing");
    Value inner = Value::array({ Value::small_integer(1) });
    Value outer = Value::array({ inner, Value::object(object) });
    Value copy = outer;
    copy.array_items_mut()[0].array_items_mut().push_back(Value::small_integer(2));
    copy.array_items_mut()[1].object().insert_field("x", Value::small_integer(5));
    EXPECT_EQ(outer.array_items()[0].array_items().size(), 1u);
    EXPECT_EQ(copy.array_items()[0].array_items().size(), 2u);
    EXPECT_TRUE(outer.array_items()[1].object().contains_field("x"));
}

}
