/*
 * Checks the conversion between DocMap values and BSON bytes in both directions, and the field
 * walker that reads BSON without building a map. Encoding tests build a map, run ToBson and then
 * look at the stored types, decode the bytes again with FromBson, or search the refusal's message
 * for a fragment. Decoding tests feed FromBson documents made with the libbson append macros or
 * written out byte by byte, which allows repeated keys and corrupt lengths. Several tests decode
 * into a map that already has contents, because FromBson must give the same result there as in an
 * empty map.
 */
#include "pushstats/mongodb/bson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pushstats::mongodb {
namespace {

using pushstats::common::DocMap;
using pushstats::common::NewDoc;
using pushstats::common::Value;

// Gives BSON_TYPE_EOD for a key that is not there, so a field that was dropped cannot pass for one
// stored as null.
bson_type_t TypeOf(const BsonDocument& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key)) return BSON_TYPE_EOD;
  return bson_iter_type(&it);
}

// A number made with Value::Int takes the narrowest width that holds it: 2147483647 is stored as
// int32, while 2147483648, one more, needs int64. A value given as std::int64_t keeps its width
// even when it is 1. An absent value is still written, as null, so its key is not lost.
TEST(ToBson, IntegerWidths) {
  const DocMap doc{
      {"native_small", Value::Int(2147483647)},
      {"native_negative", Value::Int(-2147483648LL)},
      {"native_big", Value::Int(2147483648LL)},
      {"explicit64", Value(std::int64_t{1})},
      {"int8", Value(std::int8_t{1})},
      {"int16", Value(std::int16_t{1})},
      {"float", Value(1.5f)},
      {"absent", Value()},
  };
  const auto bson = ToBson(doc);
  ASSERT_TRUE(bson.ok()) << bson.status().ToString();
  EXPECT_EQ(TypeOf(*bson, "native_small"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(*bson, "native_negative"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(*bson, "native_big"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeOf(*bson, "explicit64"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeOf(*bson, "int8"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(*bson, "int16"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(*bson, "float"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(TypeOf(*bson, "absent"), BSON_TYPE_NULL);
}

TEST(ToBson, RoundTripKeepsKindsAndOrderAndArraysComeBackAsLists) {
  bson_t* regex = bson_new();
  BSON_APPEND_REGEX(regex, "", "^a", "i");
  BsonDocument holder(regex);
  bson_iter_t rit;
  // A fresh iterator stands before the first element, so it needs one bson_iter_next before it can
  // be read. It points into holder's bytes, which must outlive it.
  ASSERT_TRUE(bson_iter_init(&rit, holder.get()) && bson_iter_next(&rit));
  Value other;
  ASSERT_TRUE(ValueFromIter(rit, other).ok());
  // Confirms that the regex really arrived as OtherBson; otherwise the round trip below would be
  // testing some other kind of value.
  ASSERT_NE(other.get<pushstats::common::OtherBson>(), nullptr);

  const DocMap doc{
      {"text", Value("héllo")},
      {"i32", Value(7)},
      {"i64", Value(std::int64_t{1} << 40)},
      {"d", Value(2.5)},
      {"b", Value(true)},
      {"null", Value(pushstats::common::Null{})},
      {"id", Value(*pushstats::common::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4"))},
      {"when", Value(pushstats::common::DateTime{1739721600000})},
      {"sub", Value(NewDoc({{"x", Value(pushstats::common::List{Value(1), Value("two"), Value(NewDoc())})}}))},
      {"regex", other},
  };
  const auto bson = ToBson(doc);
  ASSERT_TRUE(bson.ok()) << bson.status().ToString();
  DocMap back;
  ASSERT_TRUE(FromBson(*bson->get(), back).ok());
  EXPECT_EQ(back, doc);
  // The key sequences are compared on their own, so a changed order shows whether or not map
  // equality takes order into account.
  std::vector<std::string> keys, backKeys;
  for (const auto& [key, value] : doc) keys.push_back(key);
  for (const auto& [key, value] : back) backKeys.push_back(key);
  EXPECT_EQ(backKeys, keys);
  // BSON stores an array as a document with the keys "0", "1", "2", so the decoder has to go by
  // the element type to give back a List and not a map.
  EXPECT_NE(back.at("sub").doc()->at("x").get<pushstats::common::List>(), nullptr);
}

TEST(ToBson, RefusesWhatBsonCannotHold) {
  // The length 3 is passed explicitly because a string built from the bare literal would end at
  // the NUL and hold only "a". BSON keys are NUL-terminated, so such a key would be cut short in
  // the stored document.
  const auto nul = ToBson(DocMap{{std::string("a\0b", 3), Value(1)}});
  EXPECT_TRUE(nul.status().Is(common::LibraryCode::kInvalidArgument));
  EXPECT_NE(nul.status().message().find("NUL"), std::string::npos);

  // A map that holds itself would never end.
  auto loop = NewDoc();
  (*loop)["self"] = Value(loop);
  // The encoder follows "self" into the same map again and again, so only its nesting limit ends
  // the recursion; the message is checked to show that this limit was the reason.
  const auto endless = ToBson(*loop);
  EXPECT_FALSE(endless.ok());
  EXPECT_NE(endless.status().message().find("nested"), std::string::npos);
  loop->clear();  // break the cycle so the map is freed
}

// Keys and text must be well-formed UTF-8 at every depth; the store would read other
// text than was given. The reason names the key path, unreadable bytes as \xHH.
TEST(ToBson, RefusesIllFormedUtf8AtEveryDepthNamingThePath) {
  using pushstats::common::List;
  // Wraps a value in a map of one key, so calls can be nested: in("b", in("c", v)) is {b: {c: v}},
  // whose text is reported at "a.b.c" when it is placed under "a".
  const auto in = [](std::string key, Value v) { return Value(NewDoc({{std::move(key), std::move(v)}})); };
  struct Case {
    const char* name;
    DocMap doc;
    // A fragment to be found in the message, not the whole of it, so a case can check just the
    // path or just the byte position.
    const char* said;  // empty: accepted
  };
  // Byte positions count from 1: in "ok\x80" the bad byte is at 3. List elements enter the path by
  // index from 0, so "$or.1.y.1" is the second item of y in the second element of $or. A NUL is
  // refused in a key but accepted in text, which BSON stores with its length. The literal "a\xff"
  // "b" is split because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"stray byte in text", {{"s", Value(std::string("a\xff" "b"))}}, "text at \"s\" is not UTF-8: ill-formed byte at 2"},
      {"text truncated mid-character", {{"s", Value(std::string("\xe4\xb8"))}}, "text at \"s\" is not UTF-8"},
      {"overlong NUL", {{"s", Value(std::string("\xc0\x80"))}}, "text at \"s\" is not UTF-8"},
      {"overlong slash", {{"s", Value(std::string("\xe0\x80\xaf"))}}, "text at \"s\" is not UTF-8"},
      {"surrogate", {{"s", Value(std::string("\xed\xa0\x80"))}}, "text at \"s\" is not UTF-8"},
      {"beyond U+10FFFF", {{"s", Value(std::string("\xf4\x90\x80\x80"))}}, "text at \"s\" is not UTF-8"},
      {"lone continuation byte", {{"s", Value(std::string("ok\x80"))}}, "ill-formed byte at 3"},
      {"in a nested map", {{"a", in("b", in("c", Value(std::string("\xff"))))}}, "text at \"a.b.c\""},
      {"in a list in a map", {{"$or", Value(List{in("x", Value(1)), in("y", Value(List{Value("ok"), Value(std::string("\xfe"))}))})}},
       "text at \"$or.1.y.1\""},
      {"key", {{std::string("k\xff"), Value(1)}}, "document key \"k\\xff\" is not UTF-8: ill-formed byte at 2"},
      {"nested key", {{"a", in(std::string("\xc3("), Value(1))}}, "document key \"a.\\xc3(\" is not UTF-8"},
      {"NUL in a nested key", {{"a", in(std::string("b\0c", 3), Value(1))}}, "document key \"a.b\\x00c\" holds a NUL byte"},
      {"every plane", {{"中文", Value("é中😀\x7f")}, {"k", Value(std::string("nul\0inside", 10))}}, ""},
      {"largest code point", {{"s", Value(std::string("\xf4\x8f\xbf\xbf"))}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bson = ToBson(c.doc);
    if (*c.said == '\0') {
      ASSERT_TRUE(bson.ok()) << bson.status().ToString();
      // Accepted text must also come back byte for byte, including what follows an embedded NUL,
      // so success of the encoder alone is not enough.
      DocMap back;
      ASSERT_TRUE(FromBson(*bson->get(), back).ok());
      EXPECT_EQ(back, c.doc);
    } else {
      EXPECT_TRUE(bson.status().Is(common::LibraryCode::kInvalidArgument));
      EXPECT_NE(bson.status().message().find(c.said), std::string::npos) << bson.status().message();
    }
  }
}

TEST(FromBson, RefusesCorruptAndTooDeepDocuments) {
  // Nesting one level past the limit.
  BsonDocument deep;
  {
    // Built from the inside out: each level wraps the one before.
    BsonDocument inner;
    // The inclusive bound makes kMaxDepth + 1 wraps; with < the document would be one level
    // shallower and would no longer go past the limit.
    for (int i = 0; i <= kMaxDepth; ++i) {
      BsonDocument outer;
      // The append copies inner's bytes into outer, so inner can be replaced on the next line.
      BSON_APPEND_DOCUMENT(outer.get(), "d", inner.get());
      inner = std::move(outer);
    }
    deep = std::move(inner);
  }
  DocMap out;
  common::Status status = FromBson(*deep.get(), out);
  EXPECT_TRUE(status.Is(common::LibraryCode::kInvalidArgument));
  EXPECT_NE(status.message().find("nested"), std::string::npos);

  // A string element whose length runs past the document.
  const std::uint8_t corrupt[] = {0x12, 0, 0, 0, 0x02, 'a', 0, 0x40, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0};
  bson_t view;
  // bson_init_static succeeds because the outer frame is consistent: 0x12 is the array's 18 bytes
  // and the last one is NUL. The string's claimed length of 0x40, or 64, is only noticed when the
  // elements are walked. The view does not copy the bytes, so the array must outlive it.
  ASSERT_TRUE(bson_init_static(&view, corrupt, sizeof corrupt));
  status = FromBson(view, out);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("corrupt"), std::string::npos);

  // Found by fuzzing: a code-with-scope element whose scope ends in 0x01 instead of NUL
  // walks, but cannot be copied; it used to decode as an empty value and report success.
  const std::uint8_t badScope[] = {0x17, 0, 0, 0, 0x0f, 'c', 0, 0x0f, 0, 0, 0, 0x02, 0, 0, 0,
                                   'f', 0, 0x05, 0, 0, 0, 0x01, 0};
  // All the lengths agree here: 0x17 is the 23 bytes of the document, and the element's 0x0f is
  // 15, made of 4 for itself, 4 for the code's length, 2 for "f" with its NUL and 5 for the scope.
  // A check of lengths alone therefore finds nothing wrong.
  ASSERT_TRUE(bson_init_static(&view, badScope, sizeof badScope));
  status = FromBson(view, out);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("corrupt"), std::string::npos);
}

TEST(FromBson, RepeatedKeyKeepsItsLastValue) {
  BsonDocument doc;
  // libbson appends without looking for an existing key, so the document really holds "a" twice.
  BSON_APPEND_INT32(doc.get(), "a", 1);
  BSON_APPEND_UTF8(doc.get(), "a", "two");
  DocMap out;
  ASSERT_TRUE(FromBson(*doc.get(), out).ok());
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("a"), Value("two"));
  // The same when the map already held it, in its place or elsewhere.
  ASSERT_TRUE(FromBson(*doc.get(), out).ok());
  EXPECT_EQ(out, (DocMap{{"a", Value("two")}}));
}

// The keys in iteration order, for comparing the order of two maps apart from their contents.
std::vector<std::string> Keys(const DocMap& doc) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc) keys.push_back(key);
  return keys;
}

// A map refilled in place ends as a fresh one would, whatever it held: the same keys in
// the same order, fewer, more, others, the same keys in another order, other kinds under
// the same keys, repeated keys. What it shares with someone else is left as it was.
TEST(FromBson, RefilledMapEndsAsAFreshOne) {
  using pushstats::common::List;
  const auto bsonOf = [](const DocMap& doc) -> BsonDocument { return ToBson(doc).value(); };
  const DocMap nested{{"x", Value(1)}, {"y", Value("long text, longer than any short string")}};
  const DocMap base{{"a", Value(1)}, {"b", Value("two")}, {"c", Value(std::make_shared<DocMap>(nested))},
                    {"d", Value(List{Value(1), Value(2)})}};
  BsonDocument repeated;
  BSON_APPEND_INT32(repeated.get(), "b", 1);
  BSON_APPEND_INT32(repeated.get(), "a", 2);
  BSON_APPEND_UTF8(repeated.get(), "b", "last");
  const struct {
    const char* name;
    BsonDocument next;
  } cases[] = {
      {"the same document", bsonOf(base)},
      {"other values, the same keys",
       bsonOf({{"a", Value(7)}, {"b", Value("a text beyond the short string size")}, {"c", Value(NewDoc({{"x", Value(2)}}))},
               {"d", Value(List{Value("one")})}})},
      {"fewer keys", bsonOf({{"a", Value(1)}})},
      {"more keys", bsonOf({{"a", Value(1)}, {"b", Value("two")}, {"c", Value(1)}, {"d", Value(2)}, {"e", Value(3)}})},
      {"other keys", bsonOf({{"p", Value(1)}, {"q", Value(NewDoc())}})},
      {"another order", bsonOf({{"d", Value(1)}, {"c", Value(2)}, {"b", Value(3)}, {"a", Value(4)}})},
      {"a key in the middle left out", bsonOf({{"a", Value(1)}, {"c", Value(2)}, {"d", Value(3)}})},
      {"other kinds", bsonOf({{"a", Value(List{})}, {"b", Value(NewDoc())}, {"c", Value("text")}, {"d", Value(2.5)}})},
      {"a repeated key", std::move(repeated)},
      {"empty", BsonDocument()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decode into an empty map serves as the expected result, so the cases need no
    // hand-written expectations, not even for where a repeated key ends up.
    DocMap fresh;
    ASSERT_TRUE(FromBson(*c.next.get(), fresh).ok());
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "its nested map shared" : "nothing shared");
      DocMap kept;
      // Decoding base anew in each round gives kept a nested map of its own, untouched by the
      // rounds before.
      ASSERT_TRUE(FromBson(*bsonOf(base).get(), kept).ok());
      // Holding a second reference to the map under "c" forbids the decoder to reuse it. With
      // "other values, the same keys", writing {x: 2} into it in place would change what held
      // sees, and the comparison with nested below would fail.
      const Value held = shared ? kept.at("c") : Value();
      ASSERT_TRUE(FromBson(*c.next.get(), kept).ok());
      EXPECT_EQ(kept, fresh);
      EXPECT_EQ(Keys(kept), Keys(fresh));
      if (shared) {
        EXPECT_EQ(*held.doc(), nested) << "a map someone else holds is not refilled";
      }
    }
  }
}

TEST(ForEachField, VisitsFieldsInOrderAndStopsWhenAsked) {
  BsonDocument doc;
  // The keys are deliberately out of alphabetical order, so a walk that sorted them would be
  // noticed.
  BSON_APPEND_INT32(doc.get(), "b", 1);
  BSON_APPEND_UTF8(doc.get(), "a", "two");
  BSON_APPEND_DOUBLE(doc.get(), "c", 3.5);

  std::vector<std::string> keys;
  std::int64_t sum = 0;
  EXPECT_TRUE(ForEachField(*doc.get(), [&](std::string_view key, const bson_iter_t& field) {
    keys.emplace_back(key);
    // The sum of 4 comes from 1 for the int32, 0 for the text and 3 for 3.5, whose fraction is
    // dropped.
    sum += IntAllFromIter(field);
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(sum, 4);

  keys.clear();
  // A visitor may return nothing, as above, or a bool where false ends the walk. Here "a" is
  // recorded before its false is returned, so it is in the list and "c" is not.
  EXPECT_TRUE(ForEachField(BsonView(doc.get()), [&](std::string_view key, const bson_iter_t&) {
    keys.emplace_back(key);
    return key != "a";  // stopping early is not a failure
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));

  // A view of no document is a failure, unlike a walk that was stopped early.
  EXPECT_FALSE(ForEachField(BsonView(), [](std::string_view, const bson_iter_t&) {}));
}

TEST(ForEachField, CorruptDocumentFailsAfterTheFieldsBeforeTheFault) {
  // {x: 1} and then a string whose length runs past the document.
  const std::uint8_t corrupt[] = {0x19, 0, 0, 0, 0x10, 'x', 0, 1, 0, 0, 0,
                                  0x02, 'a', 0, 0x40, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0};
  bson_t view;
  ASSERT_TRUE(bson_init_static(&view, corrupt, sizeof corrupt));
  std::vector<std::string> keys;
  // The visitor has already run for "x" when the fault is found, so a caller that gets false may
  // hold partial results and must decide whether to discard them.
  EXPECT_FALSE(ForEachField(view, [&](std::string_view key, const bson_iter_t&) { keys.emplace_back(key); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace pushstats::mongodb
