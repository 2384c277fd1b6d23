/*
 * Checks the dynamic Value with its loose conversions, ordered document maps and object ids, and
 * then the log with its replaceable sink. The conversion tests walk tables of named inputs, and
 * SCOPED_TRACE puts the row's name into a failure. The log tests share one piece of process-wide
 * state, the current sink, so each test that installs one first creates a SinkReset, which puts
 * standard error back for the next test. The last test blocks standard error itself and therefore
 * runs in a child process.
 */
#include "pushstats/common/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "pushstats/common/log.h"

namespace pushstats::common {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The rows use 5 as defaultNum, not 0, so that a 5 shows that the fallback was taken while a 0
// shows that the input was looked at and gave no number.
struct IntCase {
  const char* name;
  Value input;
  std::int64_t defaultNum;
  std::int64_t want;
};

TEST(LooseConversion, IntAllDefByKind) {
  const std::string twentyNines(20, '9');
  // Numbers and integer text convert, clamped at the int64 ends: 1e19 gives kMax. NaN and text
  // that is no integer give 0, not the fallback. Kinds that carry no number, such as bool, null or
  // a date, give 5. The double 2^63 is one past kMax, yet it is also what kMax rounds to as a
  // double, so a range check that merely asks for "greater than kMax" in doubles would let it
  // through. Junk wins over the clamp: twenty nines followed by x give 0, so the whole text must
  // be read before clamping.
  const IntCase cases[] = {
      {"int8", Value(std::int8_t{-7}), 5, -7},
      {"int16", Value(std::int16_t{300}), 5, 300},
      {"int32", Value(7), 5, 7},
      {"int64", Value(std::int64_t{7}), 5, 7},
      {"native", Value::Int(kMax), 5, kMax},
      {"double truncates", Value(7.9), 5, 7},
      {"negative double toward zero", Value(-2.9), 5, -2},
      {"float", Value(2.9f), 5, 2},
      {"NaN", Value(std::nan("")), 5, 0},
      {"+inf", Value(std::numeric_limits<double>::infinity()), 5, kMax},
      {"-inf", Value(-std::numeric_limits<double>::infinity()), 5, kMin},
      {"double beyond range", Value(1e19), 5, kMax},
      {"double below range", Value(-1e19), 5, kMin},
      {"double at 2^63", Value(9223372036854775808.0), 5, kMax},
      {"double at -2^63", Value(-9223372036854775808.0), 5, kMin},
      {"large double in range", Value(9.2e18), 5, 9200000000000000000},
      {"text", Value("7"), 5, 7},
      {"text plus", Value("+7"), 5, 7},
      {"text minus", Value("-7"), 5, -7},
      {"text leading zeros", Value("007"), 5, 7},
      {"text blank", Value(" 7"), 5, 0},
      {"text trailing blank", Value("7 "), 5, 0},
      {"text point", Value("7.0"), 5, 0},
      {"text separator", Value("1_000"), 5, 0},
      {"empty text", Value(""), 5, 0},
      {"sign only", Value("-"), 5, 0},
      {"two signs", Value("+-7"), 5, 0},
      {"not a number", Value("abc"), 5, 0},
      {"max text", Value("9223372036854775807"), 5, kMax},
      {"one past max", Value("9223372036854775808"), 5, kMax},
      {"min text", Value("-9223372036854775808"), 5, kMin},
      {"one past min", Value("-9223372036854775809"), 5, kMin},
      {"twenty nines", Value(twentyNines), 5, kMax},
      {"minus twenty nines", Value("-" + twentyNines), 5, kMin},
      {"saturated then junk", Value(twentyNines + "x"), 5, 0},
      {"bool", Value(true), 5, 5},
      {"absent", Value(), 5, 5},
      {"null", Value(Null{}), 5, 5},
      {"object id", Value(ObjectId()), 5, 5},
      {"date", Value(DateTime{7000}), 5, 5},
      {"document", Value(NewDoc({{"a", Value(1)}})), 5, 5},
      {"list", Value(List{Value(1)}), 5, 5},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntAllDef(c.input, c.defaultNum), c.want);
    // IntAll and Int64All are the same conversion with 0 as the fallback.
    EXPECT_EQ(IntAll(c.input), IntAllDef(c.input, 0));
    EXPECT_EQ(Int64All(c.input), IntAllDef(c.input, 0));
  }
}

// Integer text has one definition: what IsIntegerText accepts is what ParseInt64Text reads.
TEST(LooseConversion, IntegerTextIsSignAndDigitsOnly) {
  // Syntax and range are separate questions: twenty nines count as integer text although they
  // exceed int64. The last row is a digit outside ASCII and is refused.
  const struct {
    const char* text;
    bool integer;
  } cases[] = {{"7", true},     {"+7", true},   {"-7", true},  {"007", true},  {"-0", true},
               {"99999999999999999999", true},  {"", false},   {"-", false},   {"+", false},
               {" 7", false},   {"7 ", false},  {"7.0", false}, {"1_000", false}, {"+-7", false},
               {"0x10", false}, {"１", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIntegerText(c.text), c.integer);
    // Accepted text is not compared here because it may read as 0 too, as "-0" does. A 0 from
    // ParseInt64Text alone therefore does not tell refused text from a real zero.
    if (!c.integer) {
      EXPECT_EQ(ParseInt64Text(c.text), 0);
    }
  }
}

TEST(LooseConversion, ObjToStringKeepsOnlyText) {
  EXPECT_EQ(ObjToString(Value("13800138000")), "13800138000");
  EXPECT_EQ(ObjToString(Value("")), "");
  EXPECT_EQ(ObjToString(Value(std::int64_t{42})), "");
  EXPECT_EQ(ObjToString(Value(4.2)), "");
  EXPECT_EQ(ObjToString(Value()), "");
}

// Every integer type makes a Value of the kind that holds all its values; nullptr is no
// value at all (it would be text or a document that is not there).
static_assert(std::is_constructible_v<Value, unsigned>);
static_assert(std::is_constructible_v<Value, long long>);
static_assert(std::is_constructible_v<Value, std::size_t>);
static_assert(std::is_constructible_v<Value, std::uint64_t>);
static_assert(!std::is_constructible_v<Value, std::nullptr_t>);

TEST(ValueKinds, EveryIntegerTypeConverts) {
  struct Case {
    const char* name;
    Value value;
    Value want;  // kind and value
  };
  // The source type picks the kind, not the number at hand: a size_t of 5 becomes int64, while an
  // unsigned short of 65535 stays int32 because that type always fits.
  const Case cases[] = {
      {"unsigned char", Value(std::uint8_t{200}), Value(std::int32_t{200})},
      {"unsigned short", Value(std::uint16_t{65535}), Value(std::int32_t{65535})},
      {"unsigned", Value(4294967295u), Value(std::int64_t{4294967295})},
      {"long long", Value(-5LL), Value(std::int64_t{-5})},
      {"size_t", Value(std::size_t{5}), Value(std::int64_t{5})},
      {"uint64 at the int64 end", Value(std::uint64_t{9223372036854775807u}), Value(kMax)},
      {"a character stays int32", Value('a'), Value(std::int32_t{97})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is compared apart from equality, so a value stored under the wrong kind fails here
    // with its kind named.
    EXPECT_EQ(c.value.v.index(), c.want.v.index()) << KindName(c.value);
    EXPECT_EQ(c.value, c.want);
  }
  // 2^63 is one past the int64 end. It throws instead of wrapping to a negative number.
  EXPECT_THROW(Value(std::uint64_t{9223372036854775808u}), std::out_of_range);
  EXPECT_THROW(Value(std::numeric_limits<std::size_t>::max()), std::out_of_range);
}

TEST(ObjectIdText, HexRoundTripAndRejects) {
  const auto id = ObjectId::FromHex("5F1E2D3C4B5A69788796A5B4");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "5f1e2d3c4b5a69788796a5b4");
  // One digit short (23), then 24 characters of which the last is not hex: both give an empty
  // optional, not a partly filled id.
  EXPECT_FALSE(ObjectId::FromHex("5f1e2d3c4b5a69788796a5b").has_value());
  EXPECT_FALSE(ObjectId::FromHex("5f1e2d3c4b5a69788796a5bg").has_value());
  EXPECT_EQ(ObjectId().Hex(), std::string(24, '0'));
}

TEST(DocMapSharing, HandingOnSharesTheSameMap) {
  DocMapPtr mine = NewDoc();
  Value handed(mine);
  (*handed.doc())["k"] = Value(1);
  EXPECT_EQ(mine->count("k"), 1u);
}

TEST(DocMapOrder, KeepsTheOrderKeysCameInWithTheLookupsOfAMap) {
  DocMap doc{{"c", Value(1)}, {"a", Value(2)}};
  doc["b"] = Value(3);
  doc.insert_or_assign("c", Value(4));  // an existing key keeps its place
  // This reference is held across the 100 insertions below. Storage that moves its values when it
  // grows would leave it dangling, and the write of 5 would then miss the map.
  Value& a = doc.at("a");
  for (int i = 0; i < 100; ++i) doc["k" + std::to_string(i)] = Value(i);
  a = Value(5);  // still the map's own value after the map grew
  EXPECT_EQ(doc.erase("b"), 1u);

  std::vector<std::string> keys;
  for (const auto& [key, value] : doc) keys.push_back(key);
  // Three keys plus 100 less the erased "b" make 102. The erased key leaves no gap, so "k0"
  // follows "a" directly.
  ASSERT_EQ(keys.size(), 102u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"c", "a", "k0", "k1"}));
  EXPECT_EQ(keys.back(), "k99");
  EXPECT_EQ(doc.at("c"), Value(4));
  EXPECT_EQ(doc.at("a"), Value(5));
  EXPECT_FALSE(doc.contains("b"));
  EXPECT_EQ(doc.find("k50")->second, Value(50));
}

TEST(DocMapOrder, DocumentValuesCompareByContentInAnyOrder) {
  // The two values list their keys in opposite order at both levels, so equality has to ignore
  // order in the nested map as well.
  const Value ab(NewDoc({{"a", Value(1)}, {"b", Value(NewDoc({{"x", Value(1)}, {"y", Value(2)}}))}}));
  const Value ba(NewDoc({{"b", Value(NewDoc({{"y", Value(2)}, {"x", Value(1)}}))}, {"a", Value(1)}}));
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(*ab.doc(), *ba.doc()) << "and so do the maps themselves";
  EXPECT_FALSE(ab == Value(NewDoc({{"a", Value(1)}, {"b", Value(NewDoc({{"x", Value(1)}}))}})));
  // Both maps have two keys, so comparing sizes is not enough: "b" has to be looked up and found
  // missing.
  EXPECT_FALSE(ab == Value(NewDoc({{"a", Value(1)}, {"c", Value(2)}})));
  EXPECT_FALSE(ab == Value(DocMapPtr()));
}

// Restores standard error however a test ends.
struct SinkReset {
  // A failed ASSERT returns from the test early. The destructor still runs then, so no later test
  // logs into a sink that captured this test's locals.
  ~SinkReset() { SetLogSink({}); }
};

TEST(LogSink, ReceivesWholeStampedLines) {
  const SinkReset reset;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Log("mgo find err", "no such host", 42);
  LogLine("ends in a newline\n");
  Log("mgo cur err", "first line\nsecond line\r\n");
  ASSERT_EQ(lines.size(), 3u);
  // The stamp is 20 characters long with its trailing blank, a width the substr calls in later
  // tests depend on. match_continuous ties the match to the start of the line.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp, std::regex_constants::match_continuous)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" mgo find err no such host 42\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ends in a newline\n")) << "no second newline: " << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" mgo cur err first line\\nsecond line\\r\n")) << "one entry, one line: " << lines[2];
}

TEST(LogSink, SwapsReturnThePreviousAndEmptyRestoresStandardError) {
  const SinkReset reset;
  std::string first, second;
  // The result is empty because no sink is installed yet, which holds only if earlier tests have
  // put the default back.
  EXPECT_FALSE(SetLogSink([&](std::string_view line) { first += line; }));
  LogSink previous = SetLogSink([&](std::string_view line) { second += line; });
  ASSERT_TRUE(previous);
  previous("handed back\n");
  EXPECT_EQ(first, "handed back\n");
  Log("to the second");
  EXPECT_NE(second.find("to the second"), std::string::npos);

  EXPECT_TRUE(SetLogSink({}));
  testing::internal::CaptureStderr();
  Log("to standard error");
  // The flush has to come before the capture is read, since Log may return before its line has
  // reached standard error.
  EXPECT_TRUE(FlushStandardError());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("to standard error"), std::string::npos);
  EXPECT_EQ(second.find("to standard error"), std::string::npos);
}

TEST(LogSink, OneLineAtATimeFromManyThreads) {
  const SinkReset reset;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) {
    // fetch_add returns the count before the addition, so anything but 0 means that another thread
    // is still inside the sink. The vector has no lock of its own and relies on the log calling
    // the sink for one line at a time.
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(line);
    inside.fetch_sub(1);
  });
  const std::string long_text(10'000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The thread and loop numbers make each line different. Equal lines in a row would be folded
      // into a repeat count, and the total would fall short of 4 x 100 = 400.
      for (int i = 0; i < 100; ++i) Log(t, i, long_text);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(long_text + "\n"));
}

// A line repeated at once is written once; its repeats are told with the next different
// line, at a flush, or when the sink changes.
TEST(LogSink, ARepeatedLineIsCountedNotWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> logged;
    std::vector<std::string> written;  // without the stamps, after a flush
  };
  const Case cases[] = {
      {"different lines pass", {"a", "b"}, {"a", "b"}},
      {"repeats told before the next line", {"report not written: x", "report not written: x",
                                              "report not written: x", "next"},
       {"report not written: x", "report not written: x (repeated 2 more times)", "next"}},
      {"one repeat, told at the flush", {"a", "a"}, {"a", "a (repeated 1 more time)"}},
      {"a line again after another is no repeat", {"a", "b", "a"}, {"a", "b", "a"}},
      {"a line that ends in a newline is the same line", {"a", "a\n"}, {"a", "a (repeated 1 more time)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkReset reset;
    std::vector<std::string> written;
    // Cuts the 20-character stamp and the final newline. For "a" the line has 22 characters, and
    // 22 - 21 leaves a length of 1.
    SetLogSink([&](std::string_view line) { written.emplace_back(line.substr(20, line.size() - 21)); });
    for (const std::string& line : c.logged) LogLine(line);
    FlushLog();
    FlushLog();  // nothing more to tell
    EXPECT_EQ(written, c.written);
  }
  const SinkReset reset;
  std::vector<std::string> first, second;
  SetLogSink([&](std::string_view line) { first.emplace_back(line.substr(20)); });
  Log("same");
  Log("same");
  // Changing the sink settles the pending count with the old sink and forgets the last line, so
  // the third "same" is written in full to the new one.
  SetLogSink([&](std::string_view line) { second.emplace_back(line.substr(20)); });
  Log("same");
  EXPECT_EQ(first, (std::vector<std::string>{"same\n", "same (repeated 1 more time)\n"}))
      << "the count goes where its line went";
  EXPECT_EQ(second, std::vector<std::string>{"same\n"}) << "a new sink sees the line";
}

TEST(LogCount, ACountWithItsNoun) {
  EXPECT_EQ(CountOf(0, "day", "days"), "0 days");
  EXPECT_EQ(CountOf(1, "day", "days"), "1 day");
  EXPECT_EQ(CountOf(-1, "day", "days"), "-1 days");
  EXPECT_EQ(CountOf(1000000, "push record", "push records"), "1000000 push records");
}

TEST(LogSink, ASinkThatThrowsLosesNoLine) {
  const SinkReset reset;
  // The exception must neither reach the caller of Log nor swallow the line, which goes to
  // standard error instead.
  SetLogSink([](std::string_view) { throw std::runtime_error("sink is broken"); });
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(Log("still told"));
  EXPECT_TRUE(FlushStandardError());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("still told"), std::string::npos);
}

// A standard error that nobody reads (a pipe already full) holds up no caller: every line
// returns at once, what does not fit is dropped, and a flush gives up once standard error
// has taken nothing for its stall time. In a process of its own, whose standard error it is.
TEST(StandardError, ACallerNeverWaitsForIt) {
  // In this style the child starts the test program afresh instead of continuing from a bare fork,
  // so it does not inherit a log state in use by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child fills a pipe without blocking, first in 512-byte pieces and then byte by byte, makes
  // it blocking again and puts it in place of standard error. From then on a direct write would
  // hang, since nobody reads the other end. Some 10 MB of lines must still return. Exit code 0
  // means that the flush gave up as expected, 3 that it claimed success, and 2 that no pipe could
  // be made.
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(2);
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const char fill[512] = {};
        while (::write(ends[1], fill, sizeof fill) > 0 || ::write(ends[1], fill, 1) > 0) {
        }
        ::fcntl(ends[1], F_SETFL, 0);
        ::dup2(ends[1], STDERR_FILENO);
        const std::string line(1000, 'x');
        for (int i = 0; i < 10'000; ++i) Log(i, line);  // more than is ever held
        std::_Exit(FlushStandardError(std::chrono::milliseconds(100)) ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pushstats::common
