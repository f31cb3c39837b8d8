// The elements form in a server state: input names the type, so only listed types run code.
#include "runtime/state.h"
#include "value.h"

#include <gtest/gtest.h>

#include <string>

using namespace tanvo;

namespace {

// The handler ignores what it is given and sets v to 99, so the final value tells whether the
// type's code ran: 99 if it did, 3 if the field was filled from the document.
constexpr char const* TYPE = "define sx_t => type { data public v = 0\n"
                             "public acceptDeserializedElement(e) => { .v = 99 } }";
// The single quotes belong to the text, since it is pasted into script source as a string literal.
constexpr char const* DOCUMENT = "'<serialization><object type=\"sx_t\" serialization=\"elements\">"
                                 "<serialization_element><key><string>v</string></key>"
                                 "<value><integer>3</integer></value></serialization_element></object></serialization>'";

std::string read_v(Runtime& rt, std::string const& extra)
{
    auto result = rt.eval_source("serialization_reader(" + std::string(DOCUMENT) + extra + ")->read->v");
    return result.is_error() ? "error: " + result.error().text() : render(result.value());
}

}

TEST(SerializationReader, ServerStatesCallOnlyListedTypes)
{
    Runtime rt;
    ASSERT_FALSE(rt.eval_source(TYPE).is_error());
    EXPECT_EQ(read_v(rt, ""), "99");
    // The type stays defined in this runtime, so only the flag differs from the call above.
    rt.service = true;
    EXPECT_EQ(read_v(rt, ""), "3");
    EXPECT_EQ(read_v(rt, ", -types=array('other')"), "3");
    // Listed type names match without regard to case.
    EXPECT_EQ(read_v(rt, ", -types=array('SX_T')"), "99");
}
