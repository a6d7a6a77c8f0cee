/*
 * Checks that a JsonObject built from unsorted members ends up in raw byte order with one entry
 * per key, the later value winning, and that insertion and lookup keep that order.
 */
#include "core/json_value.h"
#include "tests/cpp/check.h"

using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonValue;

TEST(json_value, object_sorts_once_and_later_duplicate_wins) {
  std::vector<JsonMember> members;
  members.emplace_back("b", JsonValue::from_unsigned(1));
  members.emplace_back("a", JsonValue::from_unsigned(2));
  members.emplace_back("b", JsonValue::from_unsigned(3));
  members.emplace_back("\xc3\xa9", JsonValue::from_unsigned(4));
  members.emplace_back("B", JsonValue::from_unsigned(5));
  JsonObject o = JsonObject::from_unsorted(std::move(members));
  // Five members with one repeated key leave four.
  CHECK_EQ(o.size(), 4u);
  // Byte order puts uppercase 'B' before 'a', and the UTF-8 key, whose lead byte is 0xC3, sorts
  // last.
  CHECK_EQ(o.members()[0].first, std::string("B"));
  CHECK_EQ(o.members()[1].first, std::string("a"));
  CHECK_EQ(o.members()[2].first, std::string("b"));
  CHECK_EQ(o.members()[3].first, std::string("\xc3\xa9"));
  CHECK(o.find("b")->as_number().as_unsigned() == 3);
  o.insert_or_assign("aa", JsonValue(true));
  // "aa" lands between "a" and "b".
  CHECK_EQ(o.members()[2].first, std::string("aa"));
  CHECK(o.find("zz") == nullptr);
}
