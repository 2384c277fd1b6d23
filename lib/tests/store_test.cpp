// The store layer against the local stores, over the wire.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/document.h"
#include "pushstats/mongodb/session.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/stores.h"

namespace pushstats::mongodb {
namespace {

using pushstats::common::DocMap;
using pushstats::common::DocMapPtr;
using pushstats::common::NewDoc;
using pushstats::common::Value;
using pushstats::common::KindName;
using testing_support::FaultProxy;
using testing_support::Logged;
using testing_support::MainHandle;
using testing_support::PushHandle;
using testing_support::TestClient;

// Tests run as separate processes, some at once: each works in collections of its own.
std::string Unique(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

// "127.0.0.1:PORT" of a loopback port that nothing listens on.
std::string DeadAddress() {
  // A stream socket, so that the port the kernel picks below is a TCP port, as a connection to a
  // store would use.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, which leaves sin_port at 0: bind then lets the kernel choose a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A variable and not a constant, because getsockname reads the buffer size from it and writes
  // the used size back. The same call overwrites addr with the port that bind chose.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, hence ntohs. The socket was bound but not put to listen,
  // and it is closed by now, so a connection to the port is refused at once instead of timing out.
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A connection string for addr whose server selection gives up quickly, so that an
// unreachable store shows within the test.
std::string QuickUri(const std::string& addr, const std::string& options = "") {
  // One option is already there, so further ones have to begin with '&': "&tls=true" gives
  // "/?serverSelectionTimeoutMS=500&tls=true".
  return "mongodb://" + addr + "/?serverSelectionTimeoutMS=500" + options;
}

// Reads an iterator to its end. It is taken by value: callers hand over a temporary or move one
// in, and the iterator is gone when the documents come back.
std::vector<DocMapPtr> ReadAll(MgoIter it) {
  std::vector<DocMapPtr> docs;
  // Copying the pointer is enough, since Next puts a new map behind doc for each document, as
  // ReplaceableTargetGetsAFreshMapPerDocument checks. With one reused map, all entries of docs
  // would show the last document.
  DocMapPtr doc;
  while (it.Next(doc)) docs.push_back(doc);
  // Next returns false for a failure as it does for the end, so the status has to tell them apart.
  // EXPECT does not stop the test: what was read before a failure is still returned and the
  // caller's size check fails too.
  EXPECT_TRUE(it.status().ok()) << it.status().ToString();
  return docs;
}

// Checks the two stores and the test client before anything else relies on them; a failure here
// explains failures in the tests below.
TEST(LocalStores, SmokeWriteAndReadBothStores) {
  REQUIRE_STORES(env);
  for (const bool push : {true, false}) {
    TestClient client = push ? TestClient::Push(env) : TestClient::Main(env);
    // A document left by an earlier run would raise the count below from 1 to 2.
    client.Drop("smoke", "docs");
    client.Insert("smoke", "docs", {{{"k", Value("v")}}});
    const auto docs = client.Find("smoke", "docs");
    // ASSERT and not EXPECT: docs[0] on the next line needs an element to exist.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].at("k"), Value("v"));
  }
}

// A fixture collection of 250 documents on the main store: more than two batches.
class ReadTest : public testing::Test {
 protected:
  // Runs once for the suite, so the tests share these documents and count on their number, ids, a
  // and b. Tests that write here add fields of their own (touched, moved) and leave those values
  // alone.
  static void SetUpTestSuite() {
    const auto env = testing_support::StoreEnv::FromEnv();
    // A suite's set-up cannot skip its tests one by one; it leaves quietly, and SetUp then skips
    // each of them.
    if (!env) return;
    TestClient client = TestClient::Main(*env);
    client.Drop("kelp", Unique("reads"));
    std::vector<DocMap> docs;
    for (int i = 0; i < 250; ++i) {
      // a runs 0, 1, 2, 0 and so on. As 250 = 3 * 83 + 1, a = 0 occurs 84 times (0 to 249), a = 1
      // and a = 2 occur 83 times each. _id and b are equal, so b can stand for the document's
      // identity.
      DocMap d{{"_id", Value(i)}, {"a", Value(i % 3)}, {"b", Value(i)}, {"c", Value("x")}};
      // The field is absent on odd b, not false. Tests use that difference to see whether a map
      // filled from document 0 still holds something of it when document 1 arrives.
      if (i % 2 == 0) d["even"] = Value(true);
      docs.push_back(std::move(d));
    }
    client.Insert("kelp", Unique("reads"), docs);
  }
  // Static like SetUpTestSuite, so it cannot reach env_ of a test object and asks the environment
  // again.
  static void TearDownTestSuite() {
    if (const auto env = testing_support::StoreEnv::FromEnv()) {
      TestClient::Main(*env).Drop("kelp", Unique("reads"));
    }
  }
  // Each test gets a fresh handle: a deadline set, a slot taken or a session released in one test
  // does not carry over to the next.
  void SetUp() override {
    env_ = testing_support::StoreEnv::FromEnv();
    if (!env_) GTEST_SKIP() << "no local stores: run the tests through scripts/test";
    handle_ = MainHandle(*env_);
    handle_.InitPool();
    // After a fatal failure in SetUp the test body does not run, so the tests need not repeat this
    // check.
    ASSERT_TRUE(handle_.C);
  }
  // The chained calls return a reference to the temporary session, which dies at the end of the
  // statement. The move carries it out into the return value; each call gives an independent
  // session on the same handle.
  MgoSess Session() { return std::move(handle_.GetMgoConn().DB("kelp").C(Unique("reads"))); }

  // Stays empty when there are no stores. Tests may dereference it, because SetUp has skipped them
  // in that case.
  std::optional<testing_support::StoreEnv> env_;
  MongodbSim handle_;
};

TEST_F(ReadTest, FilterAndAbsentFilter) {
  // a = 1 holds for 1, 4, 7 up to 247, which is 83 documents.
  EXPECT_EQ(ReadAll(Session().Find(Value(NewDoc({{"a", Value(1)}}))).Iter()).size(), 83u);
  // An absent filter value and no Find at all mean the same: the whole collection.
  EXPECT_EQ(ReadAll(Session().Find(Value()).Iter()).size(), 250u);
  EXPECT_EQ(ReadAll(Session().Iter()).size(), 250u);
}

TEST_F(ReadTest, ProjectionKeepsOnlyProjectedFields) {
  // The projection has to switch _id off explicitly, since a store returns it with any other
  // projection. Comparing the whole map, not just b, shows that neither it nor a or c came along.
  const auto docs = ReadAll(Session()
                                .Find(Value(NewDoc({{"b", Value(7)}})))
                                .Select(Value(NewDoc({{"b", Value::Int(1)}, {"_id", Value::Int(0)}})))
                                .Iter());
  // The dereference of docs[0] below relies on this one document: b is unique in the fixture.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(*docs[0], (DocMap{{"b", Value(7)}}));
}

TEST_F(ReadTest, SortSkipLimit) {
  MgoSess sess = Session();
  // "-a" sorts down, "+b" and "c" sort up. Lone signs name no field and drop out. The later "b"
  // and "-c" repeat fields already named: the first mention wins, so c stays ascending.
  sess.Sort({"-a", "+b", "c", "", "-", "+", "b", "-c"});
  const BsonDocument sort = sess.toSort();
  // libbson allocates this string and the caller owns it; it has to go back through bson_free, not
  // free or delete.
  char* json = bson_as_relaxed_extended_json(sort.get(), nullptr);
  EXPECT_STREQ(json, R"({ "a" : -1, "b" : 1, "c" : 1 })");
  bson_free(json);

  const auto sorted = ReadAll(sess.Iter());
  ASSERT_EQ(sorted.size(), 250u);
  // The smallest b with b % 3 = 2 is 2 itself.
  EXPECT_EQ(sorted.front()->at("_id"), Value(2));  // a = 2 first, then b ascending
  // The last group is a = 0, and its largest b is 249 = 3 * 83.
  EXPECT_EQ(sorted.back()->at("_id"), Value(249));

  // Zero means no skip and no limit, as if neither had been called, and not an empty result.
  EXPECT_EQ(ReadAll(Session().Skip(0).Limit(0).Iter()).size(), 250u);
  EXPECT_EQ(ReadAll(Session().Limit(5).Iter()).size(), 5u);
  // 250 documents less the 245 skipped leave b = 245 to 249.
  const auto tail = ReadAll(Session().Sort({"b"}).Skip(245).Iter());
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail.front()->at("b"), Value(245));
}

// Each Find starts a new query on the same session: an earlier projection, sort, skip or
// limit does not cut or shape a later one's documents.
TEST_F(ReadTest, FindStartsAFreshQueryOnTheSameSession) {
  MgoSess sess = Session();
  // With a = 1 and b descending the order is 247, 244, 241 and so on. Skip(1) passes over 247 and
  // Limit(2) keeps 244 and 241. The text filter and text projection work like maps.
  const auto first = ReadAll(sess.Find(Value("{'a':1}"))
                                 .Select(Value("{'b':1,'_id':0}"))
                                 .Sort({"-b"})
                                 .Skip(1)
                                 .Limit(2)
                                 .Iter());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(*first[0], (DocMap{{"b", Value(244)}}));
  EXPECT_EQ(*first[1], (DocMap{{"b", Value(241)}}));

  // The same session object, now with another Find. A leftover limit would cut the 250, a leftover
  // projection would take away the fields checked below.
  const auto all = ReadAll(sess.Find(Value()).Iter());
  ASSERT_EQ(all.size(), 250u);
  std::vector<int> ids;
  for (const DocMapPtr& doc : all) {
    // The reference fields are looked for by name because even is legitimately missing on half of
    // the documents.
    ASSERT_TRUE(doc->contains("_id") && doc->contains("a") && doc->contains("c")) << doc->size() << " fields";
    ids.push_back(*doc->at("_id").get<std::int32_t>());
  }
  std::ranges::sort(ids);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 249);
  // The order of an unsorted read is not fixed, so the ids are sorted first. 250 of them, from 0
  // to 249 and no two neighbours equal, means every document came exactly once.
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
  // Count uses the new filter as well: a = 2 holds for 2, 5 up to 248, which is 83. A failed count
  // turns into -1 and cannot pass for a result.
  EXPECT_EQ(sess.Find(Value("{'a':2}")).Count().value_or(-1), 83);
}

TEST_F(ReadTest, ReplaceableTargetGetsAFreshMapPerDocument) {
  // Sorted by b, so that the first document is 0, which has even, and the second is 1, which has
  // not.
  MgoIter it = Session().Sort({"b"}).Iter();
  DocMapPtr doc;
  ASSERT_TRUE(it.Next(doc));
  // A second owner of the first map. It also keeps that memory in use, so the comparison of
  // addresses below cannot be fooled by a new map placed where the old one was.
  const DocMapPtr first = doc;
  EXPECT_TRUE(first->contains("even"));
  ASSERT_TRUE(it.Next(doc));
  EXPECT_NE(doc.get(), first.get());
  // The new map starts empty: nothing of document 0 shows through in document 1.
  EXPECT_FALSE(doc->contains("even"));
  EXPECT_TRUE(first->contains("even")) << "a map handed out earlier keeps its content";
}

// The store sends the 250 documents in batches of 100, 100 and 50; the hint falls on the
// last document of each full batch and nowhere else.
TEST_F(ReadTest, BatchEndsFallWhereTheStoreCutsTheBatches) {
  // The sort gives the cursor a fixed order; the test itself counts documents and does not look
  // into them.
  MgoIter it = Session().Sort({"b"}).Iter();
  std::vector<int> ends;
  BsonView doc;
  // delivered starts at 1 and is raised after the body, so inside the loop it is the number of the
  // document in hand. After the 100th, AtBatchEnd() is true and 100 is noted.
  for (int delivered = 1; it.Next(doc); ++delivered) {
    if (it.AtBatchEnd()) ends.push_back(delivered);
  }
  EXPECT_TRUE(it.status().ok());
  // 250 is not in the list: the last batch is cut by the end of the data and not by the batch
  // size, so a caller must not wait for the hint to finish its work.
  EXPECT_EQ(ends, (std::vector<int>{100, 200}));
}

// The other way to read: the caller keeps one map and Next fills it again and again. Whoever wants
// to keep a document beyond the next call has to copy it.
TEST_F(ReadTest, KeptMapIsClearedAndRefilled) {
  MgoIter it = Session().Sort({"b"}).Iter();
  DocMap kept;
  // A key that no document of the fixture has, so its presence after Next could come only from a
  // map that was not cleared.
  kept["stale"] = Value(1);
  const DocMap* address = &kept;
  ASSERT_TRUE(it.Next(kept));
  EXPECT_FALSE(kept.contains("stale"));
  EXPECT_TRUE(kept.contains("even"));
  ASSERT_TRUE(it.Next(kept));
  EXPECT_EQ(&kept, address);
  // Document 0 left even in the map and document 1 does not overwrite it. It is gone only if the
  // map is cleared before each document, not just before the first.
  EXPECT_FALSE(kept.contains("even"));
  EXPECT_EQ(kept.at("b"), Value(1));
}

TEST_F(ReadTest, ReleasingOneSessionLeavesTheOthers) {
  MgoSess one = Session();
  MgoSess two = Session();
  // Releasing takes the session off its handle and touches no other session of that handle; two,
  // opened earlier, still reads everything.
  handle_.DestoryMongoConn(one);
  EXPECT_EQ(one.handle(), nullptr);
  EXPECT_EQ(ReadAll(two.Iter()).size(), 250u);
  const std::string log = Logged([&] {
    // Using a released session is an error the caller gets back, not a crash: the iterator has no
    // cursor, and the reason is in its status and in the log.
    MgoIter it = one.Iter();
    EXPECT_FALSE(it.HasCursor());
    EXPECT_FALSE(it.status().ok());
  });
  EXPECT_NE(log.find("mgo find err session was released"), std::string::npos) << log;
}

TEST_F(ReadTest, OpenIteratorsHoldUpNeitherReadsNorUpdates) {
  // Four iterators part-way through their results on one thread of a Size 2 handle, then
  // an update, a count and a ping on the same handle: none may wait for the iterators.
  std::vector<MgoIter> open;
  DocMap doc;
  // Four iterators on a handle whose operation slots number two, each stopped after one document.
  // If an open iterator held a slot, the third Iter or the update below would wait for a release
  // that this same thread can only give later.
  for (int i = 0; i < 4; ++i) {
    open.push_back(Session().Sort({"b"}).Iter());
    ASSERT_TRUE(open.back().Next(doc));
  }
  // Document 0 is the one each iterator has already delivered. The update adds a field and leaves
  // b alone, so it cannot move a document within the order still being read.
  const Value first(NewDoc({{"_id", Value(0)}}));
  const Value touch(NewDoc({{"$set", Value(NewDoc({{"touched", Value(true)}}))}}));
  EXPECT_TRUE(handle_.Update(Unique("reads"), first, touch, false, false));
  EXPECT_EQ(Session().EstimatedCount().value_or(-1), 250);
  EXPECT_TRUE(handle_.Ping().ok());
  // The iterators have to survive the other work: each goes on from its second document, through
  // its later batches, to the end.
  for (MgoIter& it : open) {
    // Starts at 1 for the document read when the iterator was opened.
    int read = 1;
    while (it.Next(doc)) ++read;
    EXPECT_TRUE(it.status().ok()) << it.status().ToString();
    EXPECT_EQ(read, 250);
  }
}

// From the collection's statistics; a collection that does not exist has none, and no
// documents, as Count says of it.
TEST_F(ReadTest, EstimatedCountFromMetadata) {
  EXPECT_EQ(Session().EstimatedCount().value_or(-1), 250);
  common::StatusOr<std::int64_t> missing = common::Status();
  // The log is captured for the estimate alone; the Count of the missing collection below runs
  // outside it. A collection that does not exist is an answer of 0, so a caller needs no special
  // case for it.
  const std::string quiet = Logged([&] { missing = handle_.GetMgoConn().DB("kelp").C(Unique("missing")).EstimatedCount(); });
  EXPECT_TRUE(missing.ok()) << missing.status().ToString();
  EXPECT_EQ(missing.value_or(-1), 0);
  EXPECT_EQ(handle_.GetMgoConn().DB("kelp").C(Unique("missing")).Count().value_or(-1), 0);
  EXPECT_EQ(quiet, "");

  MgoSess released = Session();
  handle_.DestoryMongoConn(released);
  // Starts as a successful 0, so the check below also shows that the refusal replaced it.
  common::StatusOr<std::int64_t> refused = std::int64_t{0};
  const std::string log = Logged([&] { refused = released.EstimatedCount(); });
  // A released session is told apart from an unreachable store by its code; the text is for the
  // log and for people.
  EXPECT_TRUE(refused.status().Is(common::LibraryCode::kSessionDetached));
  EXPECT_EQ(refused.status().message(), "session was released");
  EXPECT_NE(log.find("mgo estimated count err session was released"), std::string::npos) << log;
}

// Asked on the iteration's own client between two batches: the read goes on where it was;
// an iteration without a cursor (ended, or never started) has no collection to ask about.
TEST_F(ReadTest, EstimatedCountOfAnIterationOnItsOwnClient) {
  MgoIter it = Session().Sort({"b"}).Iter();
  DocMap doc;
  ASSERT_TRUE(it.Next(doc));
  // Asked in the middle of a batch, while unread documents of it are still held by the cursor.
  // They must not be lost, which the total of 250 at the end confirms.
  EXPECT_EQ(it.EstimatedCount().value_or(-1), 250);
  int read = 1;
  while (it.Next(doc)) {
    // read is raised at the end of the body, so when it equals kBatchSize the document in hand is
    // the one after it: the 101st, first of the second batch. The command thus goes out on the
    // same client with a getMore just behind it and another still to come.
    if (read == MgoIter::kBatchSize) {
      EXPECT_EQ(it.EstimatedCount().value_or(-1), 250);
    }
    ++read;
  }
  // Checked before the count: a cursor disturbed by the extra commands would stop the loop early
  // with a failure.
  EXPECT_TRUE(it.status().ok()) << it.status().ToString();
  EXPECT_EQ(read, 250);

  common::StatusOr<std::int64_t> ended = std::int64_t{0};
  // The loop above has read to the end, which closed the cursor. With it went the collection to
  // ask about, so the answer is a refusal and not an old number.
  const std::string log = Logged([&] { ended = it.EstimatedCount(); });
  EXPECT_TRUE(ended.status().Is(common::LibraryCode::kInvalidArgument)) << ended.status().ToString();
  EXPECT_NE(log.find("mgo estimated count err the iteration has no cursor"), std::string::npos) << log;
}

TEST_F(ReadTest, CountIsExactForTheFilterInEveryForm) {
  struct Case {
    const char* name;
    Value filter;
    // Empty where the count must fail, so one comparison covers both outcomes.
    std::optional<std::int64_t> want;
    const char* why;  // the reason of a failure
  };
  // The text case counts a = 1 with b below 100: 1, 4 up to 97, which is 33. The malformed text is
  // five characters long, so it stops at byte 6, one past its end.
  const Case cases[] = {
      {"map", Value(NewDoc({{"a", Value(1)}})), 83, nullptr},
      {"text", Value("{'a':1,'b':{'$lt':100}}"), 33, nullptr},
      {"absent", Value(), 250, nullptr},
      {"matching nothing", Value("{'a':7}"), 0, nullptr},
      {"another kind", Value(5), std::nullopt, "filter is int32, not a document"},
      {"malformed text", Value("{'a':"), std::nullopt,
       "filter text stops parsing at byte 6 ({'a':): syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::StatusOr<std::int64_t> count = common::Status();
    // Sort, skip and limit play no part in a count.
    const std::string log = Logged([&] { count = Session().Find(c.filter).Sort({"b"}).Skip(3).Limit(5).Count(); });
    // value and failure are folded into one optional. A count that wrongly succeeds then differs
    // from nullopt, and one that wrongly fails differs from its number.
    EXPECT_EQ(count.ok() ? std::optional(*count) : std::nullopt, c.want);
    EXPECT_EQ(count.status().message(), c.why ? c.why : "");
    if (c.why) {
      // The reason in the status and the one in the log have to be the same words, with the name
      // of the operation in front.
      EXPECT_NE(log.find(std::string("mgo count err ") + c.why), std::string::npos) << log;
    }
  }
}

TEST_F(ReadTest, FindAndSelectTakeText) {
  // $in picks two documents and the sort puts them in order, so they can be compared by position.
  // Text gives 7 as a double, yet it matches the stored int32: the store compares numbers by value
  // across its number types.
  const auto docs = ReadAll(Session().Find(Value("{'b':{'$in':[7,8]}}")).Select(Value("{'b':1,'_id':0}")).Sort({"b"}).Iter());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(*docs[0], (DocMap{{"b", Value(7)}}));
  EXPECT_EQ(*docs[1], (DocMap{{"b", Value(8)}}));

  const std::string log = Logged([&] {
    // The closing brace is missing: the text has 8 characters and parsing stops at byte 9.
    // Building the query does not throw or fail by itself; the error comes out with Iter.
    MgoIter it = Session().Find(Value("{'b':'7'")).Iter();
    EXPECT_FALSE(it.status().ok());
    EXPECT_TRUE(it.status().message().starts_with("filter text stops parsing at byte 9 ({'b':'7')")) << it.status().message();
    // Assigning over the failed iterator replaces its status as well. The session is a new one, so
    // the bad filter before it has no influence.
    it = Session().Select(Value(true)).Iter();
    EXPECT_EQ(it.status().message(), "projection is bool, not a document");
  });
  EXPECT_NE(log.find("mgo find err filter text stops parsing at byte 9"), std::string::npos) << log;
}

TEST_F(ReadTest, PassedDeadlineFailsWhatStartsAfterIt) {
  // The deadline is the present moment, so it has passed by the time the calls below start. It
  // belongs to the handle and therefore holds for sessions obtained afterwards as well as for
  // writes.
  handle_.Ctx.SetDeadline(std::chrono::steady_clock::now());
  WriteResult result;
  const std::string log = Logged([&] {
    EXPECT_EQ(Session().Iter().status().message(), "context deadline exceeded");
    EXPECT_FALSE(Session().Count());
    // No filter and many documents: if this update got through, it would add late to the whole
    // fixture. The failure has to come before anything is sent.
    EXPECT_FALSE(handle_.Update(Unique("reads"), Value(), Value("{'$set':{'late':true}}"), false, true, &result));
  });
  EXPECT_TRUE(result.status.Is(common::LibraryCode::kDeadlineExceeded));
  EXPECT_EQ(result.status.message(), "context deadline exceeded");
  // Each operation logs the shared reason behind its own prefix, so the log tells which of them
  // ran out of time.
  EXPECT_NE(log.find("mgo count err context deadline exceeded"), std::string::npos) << log;
  EXPECT_NE(log.find("更新错误 context deadline exceeded"), std::string::npos) << log;
}

// The deadline may be moved from one thread while others start reads and writes on the
// handle (ThreadSanitizer runs this): each sees the one before or the one after.
TEST_F(ReadTest, DeadlineMovedAcrossThreads) {
  // Atomic, because this thread clears it while mover reads it.
  std::atomic<bool> moving = true;
  std::thread mover([&] {
    // The deadline alternates between one hour and two hours ahead. Neither can pass during the
    // test, so whichever value an operation catches, it has to succeed.
    for (int i = 0; moving; ++i) handle_.Ctx.SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1 + i % 2));
  });
  // Reads and writes both look at the deadline, hence one of each per round.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Session().Count().value_or(-1), 250);
    EXPECT_TRUE(handle_.Update(Unique("reads"), Value("{'_id':0}"), Value("{'$set':{'moved':true}}"), false, false));
  }
  // The mover has to end before the past deadline is set below; otherwise it could put a later one
  // back and the last check would fail at random.
  moving = false;
  mover.join();
  handle_.Ctx.SetDeadline(std::chrono::steady_clock::now());
  // A new thread must see the deadline too: it is a property of the handle and not of the thread
  // that set it.
  std::thread late([&] {
    Logged([&] { EXPECT_TRUE(Session().Count().status().Is(common::LibraryCode::kDeadlineExceeded)); });
  });
  late.join();
}

TEST_F(ReadTest, BrokenWireBetweenBatchesIsAFailureNotTheEnd) {
  // The proxy stands between this handle and the main store; the fixture's own handle_ keeps its
  // direct connection.
  FaultProxy proxy(env_->main_addr);
  // The first batch comes with the answer to find, and getMore fetches the later ones. Cutting at
  // getMore therefore breaks the read after exactly one batch.
  proxy.Arm("getMore", FaultProxy::Mode::kCut);
  MongodbSim viaProxy = MainHandle(*env_);
  // The address has to change before InitPool, which builds the connections from the settings as
  // they are then.
  viaProxy.MongodbAddr = proxy.Addr();
  viaProxy.InitPool();
  MgoIter it = viaProxy.GetMgoConn().DB("kelp").C(Unique("reads")).Iter();
  int read = 0;
  const std::string log = Logged([&] {
    DocMap doc;
    while (it.Next(doc)) ++read;
  });
  // Makes sure the read failed because of the cut and not for some other reason.
  EXPECT_TRUE(proxy.Triggered());
  EXPECT_EQ(read, 100);  // the first batch only
  // The loop ended just as it would after the last document. A caller that skips the status would
  // take 100 documents for the whole collection.
  EXPECT_EQ(it.status().domain(), common::ErrorDomain::kDriver) << it.status().ToString();
  EXPECT_TRUE(IsTransient(it.status())) << "a broken wire is worth another try";
  EXPECT_NE(log.find("mgo cur err "), std::string::npos) << log;
}

// An aggregation delivers like a find: borrowed or decoded documents, batches of 100, and a
// failure of the first step or of a later batch is a failure, never the end.
TEST_F(ReadTest, AggregationDeliversLikeAFind) {
  // Maps and text stages alike; the session's own find plays no part.
  const Value pipeline(common::List{
      Value(NewDoc({{"$match", Value(NewDoc({{"b", Value(NewDoc({{"$lt", Value::Int(200)}}))}}))}})),
      Value("{'$group':{'_id':{'a':'$a','even':'$even'},'n':{'$sum':1}}}")});
  // The find matches nothing and the limit allows one result. Six groups in the end show that
  // neither of them reached the aggregation.
  MgoIter it = Session().Find(Value("{'a':7}")).Limit(1).Aggregate(pipeline);
  // Keyed by a and whether even was there, with the number of documents as the value.
  std::map<std::pair<std::int64_t, bool>, std::int64_t> groups;
  BsonView group;
  while (it.Next(group)) {
    // -1 is no value of a: a group without that field would land under a key the expected map does
    // not have. even stays false when the group has no such field.
    std::int64_t a = -1, n = 0;
    bool even = false;
    ForEachField(group, [&](std::string_view key, const bson_iter_t& field) {
      if (key == "n") n = IntAllFromIter(field);
      if (key != "_id") return;
      // ASSERT in a lambda returns from the lambda and not from the test. A group whose _id is no
      // document is then counted under a = -1 and fails the comparison of the maps.
      bson_iter_t id;
      ASSERT_TRUE(bson_iter_recurse(&field, &id));
      // A recursed iterator stands before the first field, so bson_iter_next has to run before the
      // first key is read.
      while (bson_iter_next(&id)) {
        if (std::string_view(bson_iter_key(&id)) == "a") a = IntAllFromIter(id);
        if (std::string_view(bson_iter_key(&id)) == "even") even = bson_iter_as_bool(&id);
      }
    });
    // Added and not assigned: a group delivered twice would show as a doubled number instead of
    // vanishing in the map.
    groups[{a, even}] += n;
  }
  EXPECT_TRUE(it.status().ok()) << it.status().ToString();
  // b below 200: a = b % 3, and "even" only on even b (absent otherwise).
  const std::map<std::pair<std::int64_t, bool>, std::int64_t> want = {
      {{0, true}, 34}, {{0, false}, 33}, {{1, true}, 33}, {{1, false}, 34}, {{2, true}, 33}, {{2, false}, 33}};
  // The 200 documents split into 67 with a = 0 (0 to 198, of which 34 are even), 67 with a = 1 (1
  // to 199, 33 even) and 66 with a = 2 (2 to 197, 33 even).
  EXPECT_EQ(groups, want);

  // 250 results: the first batch, then the wire breaks at the next.
  FaultProxy proxy(env_->main_addr);
  // An aggregation's later batches come through getMore too, so the same trigger serves here.
  proxy.Arm("getMore", FaultProxy::Mode::kCut);
  MongodbSim viaProxy = MainHandle(*env_);
  viaProxy.MongodbAddr = proxy.Addr();
  viaProxy.InitPool();
  // An empty $match lets all 250 documents through, which is enough to need a second batch.
  MgoIter all = viaProxy.GetMgoConn().DB("kelp").C(Unique("reads")).Aggregate(
      Value(common::List{Value("{'$match':{}}")}));
  int read = 0;
  const std::string log = Logged([&] {
    DocMapPtr doc;
    while (all.Next(doc)) ++read;
  });
  EXPECT_TRUE(proxy.Triggered());
  // What arrived before the break is delivered, and the break itself shows in the status
  // afterwards.
  EXPECT_EQ(read, 100);
  EXPECT_FALSE(all.status().ok());
  EXPECT_TRUE(IsTransient(all.status())) << all.status().ToString();
  EXPECT_NE(log.find("mgo cur err "), std::string::npos) << log;
}

// Stages in the messages are counted from 1, so "stage 2" is the second entry of the list. A
// pipeline as one text is refused: text is taken for a single stage only.
TEST_F(ReadTest, AggregationRefusesWhatIsNoPipeline) {
  struct Case {
    const char* name;
    Value pipeline;
    const char* error;  // the start of the failure's message
  };
  const Case cases[] = {
      {"not a list", Value(5), "pipeline is int32, not a list of stages"},
      {"a text pipeline", Value("[{'$match':{}}]"), "pipeline is text, not a list of stages"},
      {"a stage of another kind", Value(common::List{Value(true)}), "pipeline stage 1 is bool, not a document"},
      {"an absent stage", Value(common::List{Value("{'$match':{}}"), Value()}), "pipeline stage 2 is absent"},
      {"malformed text", Value(common::List{Value("{'$match':")}), "pipeline stage 1 text stops parsing at byte 11"},
      // The store's own refusal: an operator it lacks or a stage it does not know.
      {"a stage the store refuses", Value(common::List{Value("{'$nosuchstage':{}}")}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MgoIter it;
    // The iterator is assigned inside the capture and declared outside, so it can be examined
    // after the log is complete.
    const std::string log = Logged([&] { it = Session().Aggregate(c.pipeline); });
    EXPECT_FALSE(it.HasCursor());
    EXPECT_FALSE(it.status().ok());
    EXPECT_TRUE(it.status().message().starts_with(c.error)) << it.status().message();
    // An aggregation logs under the prefix of find, whether the library or the store refused it.
    EXPECT_NE(log.find("mgo find err " + it.status().message()), std::string::npos) << log;
    BsonView doc;
    // Next on an iterator that never got a cursor returns false; a caller may loop over it without
    // asking HasCursor first.
    EXPECT_FALSE(it.Next(doc));
  }
  MgoSess released = Session();
  handle_.DestoryMongoConn(released);
  // A list without stages is a valid pipeline, so the release is the one reason left for this
  // refusal.
  EXPECT_EQ(released.Aggregate(Value(common::List{})).status().message(), "session was released");
}

TEST(StoreHandle, AuthenticationOnThePushStore) {
  REQUIRE_STORES(env);
  // Gives the collection a document, so that the read with the right password can be told from one
  // that returned nothing.
  TestClient::Push(env).Insert("push", "auth_probe", {{{"k", Value(1)}}});

  MongodbSim good = PushHandle(env);
  good.InitPool();
  EXPECT_FALSE(ReadAll(good.GetMgoConn().DB("push").C("auth_probe").Iter()).empty());

  // Full of characters that separate the parts of a connection string. The password has to reach
  // the driver whole and stay out of the log in any form that contains it.
  const std::string wrong = "Wr0ng@pa:ss/word?#%&";
  MongodbSim bad = PushHandle(env);
  bad.Password = wrong;
  bad.InitPool();
  const std::string log = testing_support::FailedReadLog(bad, "push", "auth_probe");
  // The failed login surfaces with the read, under the read's own prefix.
  EXPECT_NE(log.find("mgo find err "), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos) << "the password must never be logged";
  // The driver decides that authentication failed: its own code, not the server's.
  MgoIter refused;
  Logged([&] { refused = bad.GetMgoConn().DB("push").C("auth_probe").Iter(); });
  EXPECT_TRUE(refused.status().Is(common::ErrorDomain::kDriver, driver_code::kAuthenticate)) << refused.status().ToString();
  // A wrong password stays wrong, so a retry loop built on IsTransient has to stop here.
  EXPECT_FALSE(IsTransient(refused.status()));
}

// Opens the handle, then: it reaches the store (Ping, and the one document of db.coll read
// back), or it does not and says so in the driver's words.
void ExpectReaches(MongodbSim& h, const std::string& db, const std::string& coll, bool reachable) {
  // Set-up is captured so that its output can be shown if the check on the next line fails.
  const std::string log = Logged([&] { h.InitPool(); });
  // ASSERT leaves this helper and not the test that called it: the caller goes on with its next
  // case.
  ASSERT_TRUE(h.C) << log;
  const common::Status answer = h.Ping();
  EXPECT_EQ(answer.ok(), reachable) << answer.ToString();
  if (reachable) {
    // The document read back proves more than the ping: the handle also has the rights and the
    // address to read the collection. Callers have to put exactly one document there first.
    EXPECT_EQ(ReadAll(h.GetMgoConn().DB(db).C(coll).Iter()).size(), 1u);
  } else {
    EXPECT_NE(answer.message().find("No suitable servers"), std::string::npos) << answer.ToString();
  }
}

TEST(StoreHandle, ConnectionStringCarriesItsOptions) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("uri_probe");
  TestClient::Push(env).Insert("push", coll, {{{"k", Value(1)}}});
  struct Case {
    const char* name;
    std::string uri;
    bool reachable;
  };
  // Without options: each case adds its own path and query.
  const std::string base = "mongodb://" + env.push_addr;
  const Case cases[] = {
      {"authSource and timeouts named", base + "/?authSource=admin&appname=pushstats-test&connectTimeoutMS=2000&maxIdleTimeMS=60000", true},
      {"authentication database in the path", base + "/admin?readPreference=primaryPreferred", true},
      {"tls against a plain server", QuickUri(env.push_addr, "&tls=true"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MongodbSim h = PushHandle(env);
    // A name under .invalid does not resolve. The reachable cases succeed only if the connection
    // string takes the place of the member list and this address is not tried.
    h.MongodbAddr = "not-used.invalid:1";
    h.Uri = c.uri;
    // In the TLS case the plain server cannot complete the handshake, so no server becomes
    // suitable and the short selection timeout of QuickUri ends the wait.
    ExpectReaches(h, "push", coll, c.reachable);
  }
  TestClient::Push(env).Drop("push", coll);
}

TEST(StoreHandle, ConnectionStringWithCredentialsIsRefusedUnshown) {
  REQUIRE_STORES(env);
  // Without characters that need escaping, so a plain search finds it in a log or a description
  // wherever it leaks.
  const std::string secret = "S3cr3tPw";
  struct Case {
    const char* name;
    std::string uri;
    // A part of the log line. The case with a slash in the password asks just for the prefix of a
    // refusal and leaves the reason open.
    const char* want;
  };
  const Case cases[] = {
      {"password", "mongodb://pushuser:" + secret + "@" + env.push_addr + "/", "holds a user name or password"},
      {"escaped password and options", "mongodb://pushuser:" + secret + "%40x@" + env.push_addr + "/?authSource=admin",
       "holds a user name or password"},
      {"unescaped @ in the password", "mongodb://pushuser:p@" + secret + "@" + env.push_addr + "/", "holds a user name or password"},
      {"user name alone", "mongodb://pushuser@" + env.push_addr + "/", "holds a user name or password"},
      {"srv form", "mongodb+srv://pushuser:" + secret + "@cluster.example.invalid/", "holds a user name or password"},
      {"slash in the password", "mongodb://pushuser:pa/" + secret + "@" + env.push_addr + "/", "mgo init error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MongodbSim h = PushHandle(env);
    // The handle from PushHandle already has credentials in its own fields; those in the string
    // are a second, forbidden place for them.
    h.Uri = c.uri;
    const std::string log = Logged([&] { h.InitPool(); });
    EXPECT_FALSE(h.C);
    EXPECT_NE(log.find("mgo init error: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    // A message that quoted the string it refuses would print the password, hence this check
    // beside the one for the reason.
    EXPECT_EQ(log.find(secret), std::string::npos) << "the password must never be logged";
    // Describe works on a handle whose InitPool was refused, and hides the secret there too.
    EXPECT_EQ(h.Describe().find(secret), std::string::npos) << h.Describe();
  }
}

// Needs no store: Describe is called on handles that were not opened and works from their
// settings.
TEST(StoreHandle, DescribeNeverShowsThePassword) {
  const std::string password = "Pw-9f3";
  struct Case {
    const char* name;
    std::string addr, uri, user, password;
    std::string want;
  };
  // The driver's reading of the string shows in the text: h1 becomes h1:27017 and names take their
  // usual spelling. The authentication database is authSource if given, else the database of the
  // path, else admin; a user without a password gets none.
  const Case cases[] = {
      {"members", "h1:27017,h2:27017", "", "", "", "h1:27017,h2:27017"},
      {"members and credentials", "h1:27017", "", "stats", password,
       "h1:27017, user stats, authentication database admin"},
      {"user without password", "h1:27017", "", "stats", "", "h1:27017, user stats"},
      {"connection string with authSource", "", "mongodb://h1,h2/?tls=true&authSource=users", "stats", password,
       "mongodb://h1:27017,h2:27017/?tls=true&authSource=users, user stats, authentication database users"},
      {"database in the path", "", "mongodb://h1/kelp", "stats", password,
       "mongodb://h1:27017/kelp, user stats, authentication database kelp"},
      {"options as the driver reads them", "", "mongodb://h1:5/?REPLICASET=rs0&readPreference=secondary"
       "&readPreferenceTags=dc:ny&readConcernLevel=majority&compressors=zlib&appname=a%26b&noSuchOption=1", "", "",
       "mongodb://h1:5/?replicaSet=rs0&readPreference=secondary&appName=a&b&readPreferenceTags=dc:ny"
       "&readConcernLevel=majority&compressors=zlib"},
      {"password in the string", "", "mongodb://stats:" + password + "@h1/", "", "", "mongodb://stats:***@h1:27017/"},
      {"unescaped @ in the password", "", "mongodb://stats:P@" + password + "@h1/", "", "",
       "mongodb://stats:***@***@h1:27017/"},
      {"slash in the password", "", "mongodb://stats:P/" + password + "@h1/", "", "",
       "(a connection string the driver cannot read)"},
      {"@ in an option", "", "mongodb://h1/?tlsCAFile=/etc/a@b/ca.pem", "", "", "mongodb://h1:27017/?tlsCAFile=/etc/a@b/ca.pem"},
      {"key passphrase", "", "mongodb://h1/?tls=true&tlsCertificateKeyFilePassword=" + password + "&appname=a", "", "",
       "mongodb://h1:27017/?tls=true&tlsCertificateKeyFilePassword=***&appName=a"},
      {"escaped name, which the driver does not read", "", "mongodb://h1/?tls%43ertificateKeyFilePassword=" + password,
       "", "", "mongodb://h1:27017/"},
      {"mechanism properties", "",
       "mongodb://h1/?authMechanismProperties=SERVICE_NAME:svc,AWS_SESSION_TOKEN:" + password, "", "",
       "mongodb://h1:27017/?authMechanismProperties=SERVICE_NAME:***,AWS_SESSION_TOKEN:***"},
      {"options the driver ignores", "", "mongodb://h1/?clientSecret=" + password + "&myToken=" + password, "", "",
       "mongodb://h1:27017/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MongodbSim h;
    h.MongodbAddr = c.addr;
    h.Uri = c.uri;
    h.UserName = c.user;
    h.Password = c.password;
    std::string described;
    // Reading a string with an option the driver does not know makes it warn; the capture keeps
    // that out of the test's output.
    Logged([&] { described = h.Describe(); });
    // The exact text is compared, so an option dropped, masked or shown by mistake fails here even
    // when it is no secret.
    EXPECT_EQ(described, c.want);
    EXPECT_EQ(described.find(password), std::string::npos);
  }
}

// A secret next to each character that means something in a connection string: neither
// Describe nor any log line of setting the handle up and using it shows it.
TEST(StoreHandle, SecretsNextToEverySeparatorStayHidden) {
  const std::string secret = "S3cr3tZ";
  for (const char separator : std::string(";&=%+#?@/,")) {
    // The secret follows the separator, as in "Pa;S3cr3tZ". Masking that stopped at the separator
    // would hide "Pa" and show the rest.
    const std::string value = std::string("Pa") + separator + secret;
    // The value as a key passphrase, as a mechanism property, as the password of a user and under
    // an option the driver does not know: four places, each with its own way of being cut.
    const std::string forms[] = {
        "mongodb://127.0.0.1:1/?tls=true&tlsCertificateKeyFilePassword=" + value,
        "mongodb://127.0.0.1:1/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:" + value,
        "mongodb://user:" + value + "@127.0.0.1:1/",
        "mongodb://127.0.0.1:1/?appname=x&myToken=" + value,
    };
    for (const std::string& uri : forms) {
      SCOPED_TRACE(uri);
      MongodbSim h;
      h.Uri = uri;
      h.Size = 1;
      // Ten separators times four forms make 40 handles, and nobody listens on their port, so each
      // ping has to give up quickly.
      h.ServerSelectionTimeout = std::chrono::milliseconds(100);
      std::string described;
      // The whole life of a handle is captured, because a secret could slip out when the string is
      // parsed, when it is refused or when a connection fails.
      const std::string log = Logged([&] {
        described = h.Describe();
        h.InitPool();
        (void)h.Ping();
      });
      EXPECT_EQ(described.find(secret), std::string::npos) << described;
      // Some of these strings are refused and some are accepted; the outcome does not matter here,
      // only what was said about it.
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }
}

// Every form of address a connection string can name reaches the store, and one where
// nobody listens fails the read instead of hanging it.
TEST(StoreHandle, ReachesTheStoreAtEveryFormOfAddress) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("address_probe");
  TestClient::Main(env).Insert("kelp", coll, {{{"k", Value(1)}}});
  // A socket path as the host of a connection string: its slashes percent-encoded.
  const auto socketUri = [](const std::string& path) {
    // A plain slash would end the host part of a connection string. "/tmp/a.sock" therefore
    // becomes "%2Ftmp%2Fa.sock", which the driver decodes back to a path.
    std::string encoded;
    for (const char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return QuickUri(encoded);
  };
  // Taken after the last colon, so the host in front of it can be replaced by a name.
  const std::string port = env.main_addr.substr(env.main_addr.rfind(':') + 1);
  struct Case {
    const char* name;
    std::string addr;  // the member list, or
    std::string uri;   // a whole connection string
    bool reachable;
  };
  // A case names its store by one of the two fields and leaves the other empty. The unreachable
  // ones go through QuickUri to fail within half a second of server selection.
  const Case cases[] = {
      {"loopback address", env.main_addr, "", true},
      {"host name", "localhost:" + port, "", true},
      {"unix domain socket", "", env.main_socket.empty() ? "" : socketUri(env.main_socket), true},
      {"socket nobody listens on", "", socketUri(::testing::TempDir() + Unique("no_store") + ".sock"), false},
      {"port nobody listens on", "", QuickUri(DeadAddress()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.addr.empty() && c.uri.empty()) continue;  // stores without a socket (TLS)
    MongodbSim h = MainHandle(env);
    // Both fields are overwritten, the unused one with nothing, so no address set by MainHandle
    // can answer in place of the one under test.
    h.MongodbAddr = c.addr;
    h.Uri = c.uri;
    ExpectReaches(h, "kelp", coll, c.reachable);
  }
  TestClient::Main(env).Drop("kelp", coll);
}

TEST(StoreHandle, PingTellsWhetherTheStoreAnswers) {
  REQUIRE_STORES(env);
  const std::string wrong = "Wr0ng@pa:ss/word?#%&";
  struct Case {
    const char* name;
    // Changes the settings before InitPool, since that is when they take effect.
    std::function<void(MongodbSim&)> adjust;
    bool ok;
    common::ErrorDomain domain;
    std::int32_t code;
    // A fragment and not the whole text, as the driver adds details such as addresses.
    const char* want;  // in the error text
  };
  const Case cases[] = {
      {"right password", [](MongodbSim&) {}, true, common::ErrorDomain::kNone, 0, ""},
      {"wrong password", [&](MongodbSim& h) { h.Password = wrong; }, false, common::ErrorDomain::kDriver,
       driver_code::kAuthenticate, "Authentication failed"},
      {"nothing listening", [](MongodbSim& h) { h.Uri = QuickUri(DeadAddress()); }, false, common::ErrorDomain::kDriver,
       driver_code::kServerSelection, "No suitable servers"},
      {"store without client", [](MongodbSim& h) { h.Size = 0; }, false, common::ErrorDomain::kLibrary,
       static_cast<std::int32_t>(common::LibraryCode::kNotConnected), "store has no client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MongodbSim h = PushHandle(env);
    c.adjust(h);
    // What InitPool says, such as its refusal of size 0, is captured apart. The log examined below
    // then holds the lines of Ping alone.
    Logged([&] { h.InitPool(); });
    common::Status answer;
    const std::string log = Logged([&] { answer = h.Ping(); });
    EXPECT_EQ(answer.ok(), c.ok) << answer.ToString();
    EXPECT_EQ(answer.domain(), c.domain) << answer.ToString();
    // Domain and code are checked as a pair, because a number means something only within its
    // domain.
    EXPECT_EQ(answer.code(), c.code) << answer.ToString();
    const std::string& error = answer.message();
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    // Ping leaves logging to its caller; only the driver may have warned (a failed login).
    EXPECT_EQ(log.find("mgo "), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
    EXPECT_EQ(error.find(wrong), std::string::npos);
    // The right password is looked for as well: no error text may quote it either.
    EXPECT_EQ(error.find(env.push_password), std::string::npos);
  }
}

TEST(QuerySession, CollectionExistsTellsAMissingCollection) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("exists");
  // Inserting a document is what creates the collection.
  TestClient::Main(env).Insert("kelp", coll, {{{"_id", Value(1)}}});
  MongodbSim h = MainHandle(env);
  h.InitPool();
  // The fallback is the opposite of the expected answer here and in the two checks below, so a
  // failed call cannot pass for a yes or a no.
  EXPECT_EQ(h.GetMgoConn().DB("kelp").C(coll).CollectionExists().value_or(false), true);
  EXPECT_EQ(h.GetMgoConn().DB("kelp").C(coll + "_not").CollectionExists().value_or(true), false);
  // A database that does not exist has no collections: the answer is no, and not a failure.
  EXPECT_EQ(h.GetMgoConn().DB(Unique("no_such_db")).C(coll).CollectionExists().value_or(true), false);
  TestClient::Main(env).Drop("kelp", coll);

  MongodbSim dead = MainHandle(env);
  dead.Uri = QuickUri(DeadAddress());
  dead.InitPool();
  // Starts as a successful true, which the failure has to replace.
  common::StatusOr<bool> exists = true;
  const std::string log = Logged([&] { exists = dead.GetMgoConn().DB("kelp").C(coll).CollectionExists(); });
  // Kept in a variable of its own, so that the reference to its message on the next line stays
  // valid.
  const common::Status failure = exists.status();
  const std::string& error = failure.message();
  EXPECT_NE(error.find("No suitable servers"), std::string::npos) << error;
  // An unreachable store must not look like a missing collection: a caller might create what is
  // already there.
  EXPECT_NE(log.find("mgo list collections err " + error), std::string::npos) << log;
}

TEST(StoreHandle, WriteResultTellsAnUnreachableStore) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("unreachable");
  TestClient::Main(env).Insert("kelp", coll, {{{"_id", Value(1)}, {"n", Value(0)}}});
  const Value filter(NewDoc({{"_id", Value(1)}}));
  // An $inc is not safe to repeat: applied twice it leaves n at 2. That makes the difference
  // between "not sent" and "perhaps applied" below matter.
  const Value update(NewDoc({{"$inc", Value(NewDoc({{"n", Value(1)}}))}}));

  MongodbSim dead = MainHandle(env);
  dead.Uri = QuickUri(DeadAddress());
  dead.InitPool();
  struct Case {
    // The log prefix of the verb, which differs between update, insert and remove.
    const char* line;
    // Insert and Remove return a status and Update a bool; the lambdas bring them to one form.
    std::function<bool(WriteResult&)> write;
  };
  const Case cases[] = {
      {"更新错误 ", [&](WriteResult& r) { return dead.Update(coll, filter, update, false, false, &r); }},
      {"插入错误 ", [&](WriteResult& r) { return dead.Insert(coll, Value("{'_id':2}"), &r).ok(); }},
      {"删除错误 ", [&](WriteResult& r) { return dead.Remove(coll, filter, false, &r).ok(); }},
  };
  // One result serves all the writes of this test, so each of them has to overwrite what the one
  // before left in it.
  WriteResult result;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string log = Logged([&] { EXPECT_FALSE(c.write(result)); });
    EXPECT_TRUE(result.status.Is(common::ErrorDomain::kDriver, driver_code::kServerSelection)) << result.status.ToString();
    // Worth a retry, and with nothing sent a retry is free of side effects. The update cut off
    // further down is transient too, but there the caller has to think first.
    EXPECT_TRUE(IsTransient(result.status));
    EXPECT_FALSE(result.status.writeMayHaveApplied()) << "nothing was sent";
    EXPECT_NE(log.find(c.line + result.status.message()), std::string::npos) << log;
  }

  FaultProxy proxy(env.main_addr);
  // The proxy acts when it sees the update command, so connecting and logging in still work and
  // the break falls on the write itself.
  proxy.Arm("update", FaultProxy::Mode::kCut);
  MongodbSim cut = MainHandle(env);
  cut.MongodbAddr = proxy.Addr();
  cut.InitPool();
  const std::string log = Logged([&] { EXPECT_FALSE(cut.Update(coll, filter, update, false, false, &result)); });
  EXPECT_TRUE(proxy.Triggered());
  EXPECT_TRUE(result.status.Is(common::ErrorDomain::kDriver, driver_code::kSocket)) << result.status.ToString();
  // Transient and perhaps applied are separate answers: the first says that a retry can work, the
  // second that it could count twice.
  EXPECT_TRUE(IsTransient(result.status));
  EXPECT_TRUE(result.status.writeMayHaveApplied()) << "the update was sent, its answer lost";
  EXPECT_NE(log.find("更新错误 "), std::string::npos) << log;
  // The proxy cuts once: the next update goes through on a new connection.
  EXPECT_TRUE(cut.Update(coll, filter, update, false, false, &result)) << result.status.ToString();
  // The result is filled anew, with the failure of the cut update gone from it.
  EXPECT_EQ(result.matched, 1);
  TestClient::Main(env).Drop("kelp", coll);
}

// How long f takes.
template <class F>
std::chrono::milliseconds Timed(F&& f) {
  // A steady clock, so a change of the system time during the call does not distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  std::forward<F>(f)();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A store that stops answering (the proxy in front of it passes nothing any more, as a
// server paused with SIGSTOP would): every call fails within the bound its handle's
// timeouts give, and the handle goes within its connect timeout.
TEST(StoreHandle, PausedStoreBoundsEveryCall) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("paused");
  std::vector<DocMap> docs;
  // 150 documents are one full batch and a part of a second. The open iterator therefore has to go
  // back to the store after the pause.
  for (int i = 0; i < 150; ++i) docs.push_back({{"_id", Value(i)}});
  TestClient::Main(env).Insert("kelp", coll, docs);

  FaultProxy proxy(env.main_addr);
  // One constant feeds the connection string and the bound below, so the two cannot drift apart.
  const std::chrono::milliseconds connect(500);
  // Held by pointer, so that its destruction can be timed while the store is still paused.
  auto h = std::make_unique<MongodbSim>(MainHandle(env));
  h->Uri = "mongodb://" + proxy.Addr() + "/?connectTimeoutMS=" + std::to_string(connect.count());
  // The database of the handle's own writes; sessions name theirs separately.
  h->DbName = "kelp";
  h->SocketTimeout = std::chrono::milliseconds(1000);
  h->ServerSelectionTimeout = std::chrono::milliseconds(1000);
  h->InitPool();
  MgoSess sess = h->GetMgoConn();
  sess.DB("kelp").C(coll);
  MgoIter open = sess.Iter();
  DocMap doc;
  // Takes the first batch to its last document. The next call of Next cannot be served from memory
  // and has to ask the paused store.
  for (int i = 0; i < MgoIter::kBatchSize; ++i) ASSERT_TRUE(open.Next(doc));
  // Ping and update run once while the store still answers, so connections are open when it stops.
  // The failures below then come from silent connections as well as from new ones.
  ASSERT_TRUE(h->Ping().ok());
  ASSERT_TRUE(h->Update(coll, Value("{'_id':1}"), Value("{'$set':{'n':1}}"), false, false));

  proxy.Pause();
  // At most: finding a server, connecting to it and one round trip; a read the driver
  // retries once after a failed round trip connects and tries again.
  const auto bound = h->ServerSelectionTimeout + 2 * (connect + h->SocketTimeout) + std::chrono::seconds(1);
  // With these settings the bound is 1000 + 2 * (500 + 1000) + 1000 = 5000 ms: server selection,
  // two rounds of connecting and waiting, and one second to spare for a slow machine.
  struct Case {
    const char* name;
    // True when the call failed as it should. The iterator's case asks for its status too, since
    // Next alone also returns false at the end of the data.
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"the next batch of an open iterator", [&] { return !open.Next(doc) && !open.status().ok(); }},
      {"find", [&] { return !sess.Iter().status().ok(); }},
      {"aggregate", [&] { return !sess.Aggregate(Value(pushstats::common::List{Value("{'$match':{}}")})).status().ok(); }},
      {"count", [&] { return !sess.Count(); }},
      {"estimated count", [&] { return !sess.EstimatedCount(); }},
      {"collection exists", [&] { return !sess.CollectionExists(); }},
      {"ping", [&] { return !h->Ping().ok(); }},
      {"update", [&] { return !h->Update(coll, Value("{'_id':2}"), Value("{'$set':{'n':2}}"), false, false); }},
      {"insert", [&] { return !h->Insert(coll, Value("{'_id':1000}")); }},
      {"remove", [&] { return !h->Remove(coll, Value("{'_id':3}"), false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool failed = false;
    // The inner lambda stores the outcome outside, because both the timing and the capture wrap
    // the call.
    const auto took = Timed([&] { Logged([&] { failed = c.fails(); }); });
    EXPECT_TRUE(failed);
    // The bound holds for each call by itself and not for the whole list.
    EXPECT_LE(took, bound) << took.count() << " ms";
  }
  // Destroying the handle has to stop its work with the store although nothing answers; the limit
  // is 2 * 500 + 1000 = 2000 ms.
  const auto gone = Timed([&] { h.reset(); });
  EXPECT_LE(gone, 2 * connect + std::chrono::seconds(1)) << gone.count() << " ms";
  TestClient::Main(env).Drop("kelp", coll);
}

// A handle used before its store went away goes at once: it does not wait for a server to
// end its sessions with (the driver would wait out its server selection, once per pool).
TEST(StoreHandle, HandleGoesAtOnceAfterAnOutage) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("outage");
  // By pointer, so that it can be taken away in the middle of the test while the handle lives on.
  auto proxy = std::make_unique<FaultProxy>(env.main_addr);
  auto h = std::make_unique<MongodbSim>(MainHandle(env));
  // A short heartbeat lets the driver's monitors notice the missing store within about half a
  // second, which keeps the loops below short.
  h->Uri = "mongodb://" + proxy->Addr() + "/?heartbeatFrequencyMS=500";
  // Longer than the 2 seconds allowed at the end: a destructor that waited out even one server
  // selection would exceed them.
  h->ServerSelectionTimeout = std::chrono::seconds(3);
  h->InitPool();
  // A read and a write before the outage, so that both clients have used a server and have
  // something they might want to end with it.
  ASSERT_EQ(ReadAll(h->GetMgoConn().DB("kelp").C(coll).Iter()).size(), 0u);
  ASSERT_TRUE(h->Update(coll, Value("{'_id':1}"), Value("{'$set':{'n':1}}"), true, false));
  proxy.reset();  // connections cut, nothing listens
  // Until the reads' and the writes' clients both take the store for gone (their monitors
  // see it within a heartbeat), so that no server could be selected.
  Logged([&] {
    WriteResult result;
    // The first calls after the cut may fail with a broken connection instead. Only this code says
    // that the client knows of no server any more.
    const auto noServer = [](const common::Status& s) {
      return s.Is(common::ErrorDomain::kDriver, driver_code::kServerSelection);
    };
    // At most ten tries. Each upsert either fails on its connection or waits for a server, which
    // gives the monitors time to see the change.
    for (int i = 0; i < 10 && !noServer(result.status); ++i) {
      h->Update(coll, Value("{'_id':1}"), Value("{'$set':{'n':2}}"), true, false, &result);
    }
    EXPECT_TRUE(noServer(result.status)) << result.status.ToString();
    common::Status answer;
    // The default status is a success and thus not "no server", so the loop makes at least one
    // ping.
    for (int i = 0; i < 10 && !noServer(answer); ++i) answer = h->Ping();
    EXPECT_TRUE(noServer(answer)) << answer.ToString();
  });
  const auto gone = Timed([&] { Logged([&] { h.reset(); }); });
  // The outage is already known to both clients, so no part of these 2 seconds is needed to
  // discover it.
  EXPECT_LE(gone, std::chrono::seconds(2)) << gone.count() << " ms";
  TestClient::Main(env).Drop("kelp", coll);
}

// Runs without stores. In all three cases InitPool either did not run or was refused, so the
// handle has no slots to give.
TEST(StoreHandle, OpenWithoutSlotsFailsFastAndStaysBalanced) {
  struct Case {
    const char* name;
    std::function<void(MongodbSim&)> setUp;
  };
  const Case cases[] = {
      {"InitPool never ran", [](MongodbSim&) {}},
      {"pool size refused", [](MongodbSim& h) { h.Size = 0; h.InitPool(); }},
      {"connection string refused", [](MongodbSim& h) { h.Uri = "mongodb://u:pw@127.0.0.1:1/"; h.InitPool(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MongodbSim h;
    h.MongodbAddr = "127.0.0.1:1";
    // A usable size, which the second case replaces: in the others the missing slots are due to
    // the missing or refused InitPool alone.
    h.Size = 2;
    const std::string log = Logged([&] {
      c.setUp(h);
      // Twice, so that a failed Open or Close that left a count behind would show in the second
      // round.
      for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(h.Open());
        // A Close after a failed Open has nothing to give back and says so, instead of taking the
        // count below zero.
        EXPECT_FALSE(h.Close());
      }
    });
    const std::string line = "mgo open error: store has no operation slots";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching from one past the first hit finds the line of the second Open.
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << "each Open says so: " << log;
    // The slots object exists even on a handle that was not opened, so asking it for the count is
    // allowed.
    EXPECT_EQ(h.pool->Taken(), 0);
  }
}

TEST(StoreHandle, SessionsOfAGoneOrMovedHandleFailTheirReads) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("gone");
  TestClient::Main(env).Insert("kelp", coll, {{{"k", Value(1)}}});

  // By pointer, so that the handle can end while its session and its iterator go on.
  auto handle = std::make_unique<MongodbSim>(MainHandle(env));
  handle->InitPool();
  MgoSess sess = handle->GetMgoConn();
  // The session is set up in place and keeps its collection; the failure below cannot come from a
  // missing name.
  sess.DB("kelp").C(coll);
  MgoIter open = sess.Iter();  // an iterator keeps what it needs
  handle.reset();
  // Taken out of the lambda, so the messages can be checked after the capture.
  common::Status counted, estimated;
  const std::string log = Logged([&] {
    MgoIter it = sess.Iter();
    EXPECT_TRUE(it.status().Is(common::LibraryCode::kSessionDetached));
    EXPECT_EQ(it.status().message(), "store handle is gone");
    counted = sess.Count().status();
    estimated = sess.EstimatedCount().status();
  });
  EXPECT_EQ(counted.message(), "store handle is gone");
  EXPECT_EQ(estimated.message(), "store handle is gone");
  // The session notices by itself that its handle ended. It does not keep a pointer to an object
  // that no longer exists.
  EXPECT_EQ(sess.handle(), nullptr);
  EXPECT_NE(log.find("mgo find err store handle is gone"), std::string::npos) << log;
  // The iterator was opened before the handle went, and it still delivers its document and ends
  // without a failure.
  EXPECT_EQ(ReadAll(std::move(open)).size(), 1u);

  // Sessions stay with the object that handed them out.
  MongodbSim first = MainHandle(env);
  first.InitPool();
  MgoSess ofFirst = first.GetMgoConn();
  ofFirst.DB("kelp").C(coll);
  // The client goes over to second. ofFirst stays bound to first, which exists but has nothing to
  // read with, so the message is about the client and not about a handle that is gone.
  MongodbSim second = std::move(first);
  Logged([&] { EXPECT_EQ(ofFirst.Iter().status().message(), "store has no client"); });
  EXPECT_EQ(ReadAll(second.GetMgoConn().DB("kelp").C(coll).Iter()).size(), 1u);
  TestClient::Main(env).Drop("kelp", coll);
}

TEST(StoreHandle, SlotWaitsAreBoundedAndCloseNeverWaits) {
  REQUIRE_STORES(env);
  const std::string coll = Unique("slots");
  // A handle with a single slot, so that one Open is enough to block everything else that needs
  // one.
  MongodbSim h = MainHandle(env, 1);
  // The wait a write or an Open accepts, short enough for a test; the messages below quote it as
  // 200 ms.
  h.SlotTimeout = std::chrono::milliseconds(200);
  h.InitPool();
  const Value filter("{'_id':1}");
  const Value update("{'$set':{'n':1}}");
  WriteResult updated, inserted;
  const std::string log = Logged([&] {
    common::Status status;
    // Close does not wait for a slot to be taken: with none out it fails at once and leaves the
    // count at zero.
    EXPECT_FALSE(h.Close(&status)) << "a Close without its Open";
    EXPECT_TRUE(status.Is(common::LibraryCode::kInvalidArgument)) << status.ToString();
    ASSERT_TRUE(h.Open(&status));
    EXPECT_TRUE(status.ok());
    // The one slot is this thread's own: a write on the same thread gives up in time.
    EXPECT_FALSE(h.Update(coll, filter, update, true, false, &updated));
    // The insert waits its own 200 ms and then fails with a code of the library. The store was not
    // asked, and IsTransient says no to this code.
    EXPECT_TRUE(h.Insert(coll, Value("{'_id':2}"), &inserted).Is(common::LibraryCode::kSlotTimeout));
    EXPECT_FALSE(h.Open(&status));
    EXPECT_TRUE(status.Is(common::LibraryCode::kSlotTimeout)) << status.ToString();
    // Gives back the slot of the one Open that succeeded. The waits that timed out took nothing,
    // so the next Close already finds no slot out.
    EXPECT_TRUE(h.Close());
    EXPECT_FALSE(h.Close());
  });
  EXPECT_TRUE(updated.status.Is(common::LibraryCode::kSlotTimeout));
  EXPECT_EQ(updated.status.message(), "no operation slot came free within 200 ms");
  EXPECT_EQ(inserted.status.message(), "no operation slot came free within 200 ms");
  // Each waiting operation says in the log what it waited for, with its own prefix, and so does
  // the Close without an Open.
  for (const char* line : {"mgo close error: no operation slot is taken", "更新错误 no operation slot came free within 200 ms",
                           "插入错误 no operation slot came free within 200 ms",
                           "mgo open error: no operation slot came free within 200 ms"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The same update now goes through, which shows that the earlier timeouts left the slot usable.
  // Nothing matches _id 1, so the upsert creates the document.
  EXPECT_TRUE(h.Update(coll, filter, update, true, false, &updated)) << updated.status.ToString();
  EXPECT_EQ(updated.inserted, 1);
  // A write returns its slot by itself; only Open leaves that to the caller.
  EXPECT_EQ(h.pool->Taken(), 0);
  TestClient::Main(env).Drop("kelp", coll);
}

TEST(StoreHandle, InitPoolRefusesBadSettings) {
  REQUIRE_STORES(env);
  struct Case {
    const char* name;
    std::function<void(MongodbSim&)> adjust;
    const char* want;
  };
  // The length is given because a string made from the literal alone would stop at the NUL and
  // hold just "x".
  const std::string nul("x\0y", 3);
  // A refusal comes from one of two places: the library's own checks of size, credentials, NUL
  // bytes and UTF-8, or the driver's parser, whose words "Invalid host string in URI" are passed
  // on.
  const Case cases[] = {
      {"size 0", [](MongodbSim& h) { h.Size = 0; }, "pool size"},
      {"negative size", [](MongodbSim& h) { h.Size = -1; }, "pool size"},
      {"option smuggled in the address", [&](MongodbSim& h) { h.MongodbAddr += "/?authSource=x"; }, "member list holds one of"},
      {"empty member", [&](MongodbSim& h) { h.MongodbAddr += ","; }, "Invalid host string in URI (Empty hostname in URI)"},
      // The driver's reason, which it would log apart, is part of the one line.
      {"port that is no number", [&](MongodbSim& h) { h.MongodbAddr = "127.0.0.1:x"; },
       "Invalid host string in URI (Port could not be parsed)"},
      {"empty member list", [](MongodbSim& h) { h.MongodbAddr.clear(); }, "Invalid host string in URI"},
      {"connection string without hosts", [](MongodbSim& h) { h.Uri = "mongodb:///"; },
       "the connection string cannot be read: Invalid host string in URI"},
      {"user name without password", [](MongodbSim& h) { h.UserName = "stats"; }, "a user name is set without a password"},
      {"password without user name", [](MongodbSim& h) { h.Password = "pw"; }, "a password is set without a user name"},
      // The driver takes its settings as C strings: a NUL byte would cut one short.
      {"NUL in the member list", [&](MongodbSim& h) { h.MongodbAddr += nul; }, "member list holds a NUL byte"},
      {"NUL in the connection string", [&](MongodbSim& h) { h.Uri = "mongodb://" + h.MongodbAddr + "/" + nul; },
       "connection string holds a NUL byte"},
      {"NUL in the user name", [&](MongodbSim& h) { h.UserName = nul; h.Password = "pw"; }, "user name holds a NUL byte"},
      {"NUL in the password", [&](MongodbSim& h) { h.UserName = "stats"; h.Password = nul; }, "password holds a NUL byte"},
      {"NUL in the replica set name", [&](MongodbSim& h) { h.ReplSet = nul; }, "replica set name holds a NUL byte"},
      {"replica set name not UTF-8", [](MongodbSim& h) { h.ReplSet = "\xff"; }, "replica set name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle with good settings for each case, so the one change made by adjust is the one
    // thing that can be refused.
    MongodbSim h = MainHandle(env);
    c.adjust(h);
    common::Status status;
    const std::string log = Logged([&] { h.InitPool(&status); });
    EXPECT_FALSE(h.C);
    EXPECT_NE(status.message().find(c.want), std::string::npos) << status.ToString();
    // The first newline is also the last character, so the log is exactly one line: the driver's
    // own warning did not come out beside it.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    // The prefix and the reason are searched as one piece, so the reason has to open the message.
    EXPECT_NE(log.find(std::string("mgo init error: ") + c.want), std::string::npos) << log;
  }
}

// Every input of the API that reaches a precondition of the driver fails the call with a
// log line: an empty collection name aborted the process inside the driver's find, and a
// NUL byte made it work on a shorter name.
TEST(StoreHandle, DriverPreconditionsFailCleanly) {
  REQUIRE_STORES(env);
  const std::string nul("x\0y", 3);
  struct Case {
    const char* name;
    std::string db, coll;
    // Left empty except in the last case, which tests the sort keys themselves.
    std::vector<std::string> sort;
    const char* want;  // the reason every read and write gives
  };
  const Case cases[] = {
      {"empty collection name", "kelp", "", {}, "collection name is empty"},
      {"NUL in the collection name", "kelp", "reads" + nul, {}, "collection name holds a NUL byte"},
      {"empty database name", "", "reads", {}, "database name is empty"},
      {"NUL in the database name", "kelp" + nul, "reads", {}, "database name holds a NUL byte"},
      {"a dot in the database name", "kelp.x", "reads", {}, "database name holds '.'"},
      {"NUL in a sort key", "kelp", "reads", {"a" + nul}, "sort key holds a NUL byte"},
  };
  MongodbSim h = MainHandle(env);
  h.InitPool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes take the database from the handle, reads from the session; both get the same bad
    // name.
    h.DbName = c.db;
    // A new session for each verb, moved out of the temporary it is built on.
    const auto session = [&] { return std::move(h.GetMgoConn().DB(c.db).C(c.coll).Sort(c.sort)); };
    common::Status found, aggregated, counted, estimated, exists;
    WriteResult updated, inserted, removed;
    const std::string log = Logged([&] {
      found = session().Iter().status();
      // A sort key plays a part in a find alone. With one set, the names of database and
      // collection are good and the other verbs would simply succeed.
      if (c.sort.empty()) {
        aggregated = session().Aggregate(Value(pushstats::common::List{})).status();
        counted = session().Count().status();
        estimated = session().EstimatedCount().status();
        exists = session().CollectionExists().status();
        // Filter, update and document are well formed, so the name is the one thing to object to.
        // The write must be refused before the driver sees it.
        EXPECT_FALSE(h.Update(c.coll, Value("{'a':1}"), Value("{'$set':{'b':1}}"), true, false, &updated));
        EXPECT_FALSE(h.Insert(c.coll, Value("{'a':1}"), &inserted));
        EXPECT_FALSE(h.Remove(c.coll, Value("{'a':1}"), false, &removed));
      }
    });
    EXPECT_NE(log.find(std::string("mgo find err ") + c.want), std::string::npos) << log;
    EXPECT_TRUE(found.Is(common::LibraryCode::kInvalidArgument)) << found.ToString();
    if (c.sort.empty()) {
      // Pointers, so the statuses are not copied into the list and the verbs share one check.
      for (const common::Status* status :
           {&aggregated, &counted, &estimated, &exists, &updated.status, &inserted.status, &removed.status}) {
        EXPECT_TRUE(status->Is(common::LibraryCode::kInvalidArgument)) << status->ToString();
        EXPECT_TRUE(status->message().starts_with(c.want)) << status->message();
      }
      EXPECT_NE(log.find(std::string("更新错误 ") + c.want), std::string::npos) << log;
    }
  }
}

TEST(StoreHandle, HandleWithoutClientFailsCleanly) {
  REQUIRE_STORES(env);
  // The second argument is the pool size. Size 0 is refused by InitPool, which leaves the handle
  // without a client.
  MongodbSim h = MainHandle(env, 0);
  // The refusal is captured apart, so that the log counted below belongs to the operations alone.
  Logged([&] { h.InitPool(); });
  const std::string log = Logged([&] {
    MgoIter it = h.GetMgoConn().DB("kelp").C("reads").Iter();
    EXPECT_FALSE(it.HasCursor());
    DocMap doc;
    // A read from the failed iterator adds no line of its own, which the exact number of lines at
    // the end depends on.
    EXPECT_FALSE(it.Next(doc));
    EXPECT_FALSE(h.Update("reads", Value(NewDoc()), Value(NewDoc({{"$set", Value(NewDoc({{"a", Value(1)}}))}})),
                          false, false));
    EXPECT_FALSE(h.Insert("reads", Value("{'a':1}")));
    EXPECT_FALSE(h.Remove("reads", Value("{'a':1}"), false));
    EXPECT_FALSE(h.GetMgoConn().DB("kelp").C("reads").Count());
  });
  EXPECT_NE(log.find("mgo find err store has no client"), std::string::npos) << log;
  EXPECT_NE(log.find("mgo count err store has no client"), std::string::npos) << log;
  std::size_t said = 0;
  // Each search starts one past the last hit, so every occurrence is counted once.
  for (std::size_t at = log.find("store has no client"); at != std::string::npos; at = log.find("store has no client", at + 1)) ++said;
  // One line each for the find, the update, the insert, the remove and the count.
  EXPECT_EQ(said, 5u) << "each operation says so: " << log;
}

// The driver's lines go through the process logger from the library's first use on,
// warnings and worse only: nothing reaches standard output, nothing needs installing.
TEST(DriverLog, GoesThroughTheProcessLoggerNeverStandardOutput) {
  REQUIRE_STORES(env);
  // Capturing begins before the library is used, so even a line written during its first
  // initialisation would be caught. It lasts until GetCapturedStdout takes the text.
  testing::internal::CaptureStdout();
  const std::string logged = Logged([&] {
    // The first use of the library.
    MongodbSim h = MainHandle(env);
    h.InitPool();
    EXPECT_TRUE(h.Ping().ok());
    // Connection strings the driver cannot read or does not know make it warn on its own.
    EXPECT_FALSE(UniqueUri(mongoc_uri_new("mongodb://127.0.0.1:notaport/")));
    // An option the driver does not know is no error: it warns and still builds the URI. The owner
    // returned by UniqueUri frees it at the end of the statement.
    EXPECT_TRUE(UniqueUri(mongoc_uri_new("mongodb://127.0.0.1/?noSuchOption=1")));
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(logged.find("mongoc: Port could not be parsed"), std::string::npos) << logged;
  // The driver lowers the case of option names before it looks them up, hence "nosuchoption".
  EXPECT_NE(logged.find("Unsupported URI option \"nosuchoption\""), std::string::npos) << logged;

  InstallDriverLog();  // again, as a program that had a handler of its own would
  // A line that repeats is logged once, and its count with the next different line.
  const std::string repeated = Logged([] {
    // Five equal warnings in a row: the first is written, the other four are counted.
    for (int i = 0; i < 5; ++i) UniqueUri(mongoc_uri_new("mongodb://127.0.0.1/?repeatedOption=1"));
    // A different line is what brings the count out; without it the four repeats would still be
    // pending when the capture ends.
    UniqueUri(mongoc_uri_new("mongodb://127.0.0.1/?anotherOption=1"));
  });
  const std::string line = "mongoc: Unsupported URI option \"repeatedoption\"";
  EXPECT_NE(repeated.find(line + "\n"), std::string::npos) << repeated;
  EXPECT_NE(repeated.find(line + " (repeated 4 more times)\n"), std::string::npos) << repeated;
  // A search for a second bare line, one that ends right after the option's name. The line with
  // the count does not match, as text follows the name there.
  EXPECT_EQ(repeated.find(line + "\n", repeated.find(line + "\n") + 1), std::string::npos) << repeated;
  // The count has to come before the line that triggered it, so the log reads in the order things
  // happened.
  EXPECT_LT(repeated.find("(repeated 4 more times)"), repeated.find("anotheroption")) << repeated;

  // A handle that goes away after a read, or a ping, ends no sessions (FerretDB would refuse
  // the "endSessions" with a warning): nothing is logged.
  const std::string shutdown = Logged([&] {
    // The handle is local to the lambda and destroyed at its end, still within the capture, so
    // lines from its destruction are caught as well.
    MongodbSim h = MainHandle(env);
    h.InitPool();
    ReadAll(h.GetMgoConn().DB("kelp").C(Unique("driver_log")).Iter());
    EXPECT_TRUE(h.Ping().ok());
  });
  EXPECT_EQ(shutdown, "");
}

// Writes on the push store, in a database of the test's own: collection "upd" (two
// documents of group "x"), "user"-like names for the stamp, and collections the tests fill.
class WriteTest : public testing::Test {
 protected:
  // Rebuilds the four collections before each test: two documents with g = "x" and n = 0, one of
  // them with the id kId. The tests state their counts on that basis.
  void SetUp() override {
    env_ = testing_support::StoreEnv::FromEnv();
    if (!env_) GTEST_SKIP() << "no local stores: run the tests through scripts/test";
    client_.emplace(TestClient::Push(*env_));
    // "users" and "User" differ from "user" by one letter or by case and must not be treated like
    // it.
    for (const char* coll : {"upd", "user", "users", "User"}) {
      client_->Drop(db_, coll);
      client_->Insert(db_, coll,
                      {{{"_id", Value(kId)}, {"g", Value("x")}, {"n", Value(0)}},
                       {{"_id", Value(*pushstats::common::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b5"))},
                        {"g", Value("x")}, {"n", Value(0)}}});
    }
    handle_ = PushHandle(*env_);
    // The handle writes into the database that client_ reads, so results are checked through a
    // client apart from the handle under test.
    handle_.DbName = db_;
    handle_.InitPool();
    ASSERT_TRUE(handle_.C);
  }
  // Runs after a skipped SetUp too; client_ is empty then, and there is nothing to drop.
  void TearDown() override {
    if (client_) {
      for (const char* coll : {"upd", "user", "users", "User"}) client_->Drop(db_, coll);
    }
  }
  // Wraps fields in a $set, so the tests can write the change alone: Set({{"n", Value(1)}}) gives
  // {$set: {n: 1}}.
  static Value Set(DocMap fields) { return Value(NewDoc({{"$set", Value(std::make_shared<DocMap>(std::move(fields)))}})); }
  std::vector<DocMap> Docs(const std::string& coll, DocMap filter = {}) {
    return client_->Find(db_, coll, filter);
  }
  // Counts by equality on one field. Tests choose values that do not occur in the seed, so the
  // number equals the documents that the last write changed.
  int CountWith(const std::string& coll, const char* key, Value v) {
    return static_cast<int>(Docs(coll, {{key, std::move(v)}}).size());
  }

  // The literal is a valid id of 24 hex digits, so the result can be dereferenced without a check.
  const pushstats::common::ObjectId kId = *pushstats::common::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");
  const std::string db_ = Unique("upd");
  std::optional<testing_support::StoreEnv> env_;
  std::optional<TestClient> client_;
  MongodbSim handle_;
};

TEST_F(WriteTest, OneManyAndUpsert) {
  const Value byGroup(NewDoc({{"g", Value("x")}}));
  // The last two arguments are upsert and multi. With multi false one of the two matching
  // documents changes, and which one is left open.
  EXPECT_TRUE(handle_.Update("upd", byGroup, Set({{"n", Value(1)}}), false, false));
  EXPECT_EQ(CountWith("upd", "n", Value(1)), 1);
  EXPECT_TRUE(handle_.Update("upd", byGroup, Set({{"n", Value(2)}}), false, true));
  EXPECT_EQ(CountWith("upd", "n", Value(2)), 2);

  const Value nobody(NewDoc({{"g", Value("nobody")}}));
  // Matching nothing is a success that changes nothing; a caller who wants to know looks at the
  // counts in the result.
  EXPECT_TRUE(handle_.Update("upd", nobody, Set({{"n", Value(3)}}), false, false));
  EXPECT_EQ(Docs("upd").size(), 2u) << "no document created, none changed";
  EXPECT_EQ(CountWith("upd", "n", Value(3)), 0);
  // The same call with upsert creates a document from the filter's g and the n of the $set.
  EXPECT_TRUE(handle_.Update("upd", nobody, Set({{"n", Value(3)}}), true, false));
  EXPECT_EQ(CountWith("upd", "n", Value(3)), 1);
}

TEST_F(WriteTest, StampOnlyOnTheUserCollection) {
  for (const char* coll : {"user", "users", "User"}) {
    SCOPED_TRACE(coll);
    // Kept outside the update value as well, so the test can look at the caller's own map after
    // the write.
    auto set = NewDoc({{"n", Value(5)}});
    const Value update(NewDoc({{"$set", Value(set)}}));
    // By id, so that the other document of the collection stays out of it.
    ASSERT_TRUE(handle_.Update(coll, Value(NewDoc({{"_id", Value(kId)}})), update, false, false));
    const auto docs = Docs(coll, {{"_id", Value(kId)}});
    ASSERT_EQ(docs.size(), 1u);
    const bool stamped = docs[0].contains("auto_updatetime");
    // The whole name decides, with case: "users" and "User" get no stamp.
    EXPECT_EQ(stamped, std::string_view(coll) == "user");
    EXPECT_FALSE(set->contains("auto_updatetime")) << "the stamp goes into the library's copy";
    if (stamped) {
      // The stamp has to be stored as a 64-bit integer; get returns null for a value of another
      // kind.
      EXPECT_NE(docs[0].at("auto_updatetime").get<std::int64_t>(), nullptr);
    }
  }
}

// The stamp of collection "user" keeps what an update means, or refuses it: for every
// form of update, what the library does to a document of "user" is what it does to the
// same document elsewhere plus the stamp, and it fails exactly where the other fails,
// leaving the document as it was. The one place they part is an update that changes
// auto_updatetime by other means than a $set of it: the stamp would conflict with it, and
// the library refuses it on "user" only (the store refuses the pair, or applies both in
// some order).
TEST_F(WriteTest, UserStampKeepsTheUpdatesMeaningOrRefusesIt) {
  using common::List;
  const auto doc = [](std::initializer_list<DocMap::value_type> fields) { return Value(NewDoc(fields)); };
  // What has to happen on "user" and on "users": both succeed, both fail, or "user" refuses what
  // "users" accepts.
  enum Expect { kBothSucceed, kBothFail, kStampConflicts };
  const struct {
    const char* name;
    Value update;
    Expect expect;
  } cases[] = {
      {"$set", doc({{"$set", doc({{"n", Value(1)}})}}), kBothSucceed},
      {"$set of nothing", doc({{"$set", doc({})}}), kBothSucceed},
      {"$set of the stamp itself", doc({{"$set", doc({{"auto_updatetime", Value(5)}})}}), kBothSucceed},
      {"$set of an id by text", Value("{'$set':{'ref._id':'5f1e2d3c4b5a69788796a5b4'}}"), kBothSucceed},
      {"$inc", doc({{"$inc", doc({{"n", Value(2)}})}}), kBothSucceed},
      {"$unset", doc({{"$unset", doc({{"g", Value("")}})}}), kBothSucceed},
      {"$rename", doc({{"$rename", doc({{"g", Value("h")}})}}), kBothSucceed},
      {"$setOnInsert without an insert", doc({{"$setOnInsert", doc({{"z", Value(1)}})}}), kBothSucceed},
      {"$min $max $mul", doc({{"$min", doc({{"n", Value(-1)}})}, {"$max", doc({{"m", Value(9)}})}, {"$mul", doc({{"k", Value(3)}})}}),
       kBothSucceed},
      {"$push $addToSet", doc({{"$push", doc({{"l", Value(1)}})}, {"$addToSet", doc({{"s", Value(2)}})}}), kBothSucceed},
      {"$set and $inc", doc({{"$set", doc({{"g", Value("y")}})}, {"$inc", doc({{"n", Value(1)}})}}), kBothSucceed},
      {"text", Value("{'$set':{'n':5},'$inc':{'m':1}}"), kBothSucceed},
      {"a replacement", doc({{"g", Value("y")}, {"m", Value(1)}}), kBothSucceed},
      {"a replacement in text", Value("{'g':'z'}"), kBothSucceed},
      // A $set that holds no document: the store refuses it elsewhere, the library on
      // "user", where the stamp would have taken its place.
      {"$set of a number", doc({{"$set", Value(5)}}), kBothFail},
      {"$set of a number in text", Value("{'$set':5}"), kBothFail},
      {"$set of text", doc({{"$set", Value("text")}}), kBothFail},
      {"$set of the text of a document", doc({{"$set", Value("{'n':7}")}}), kBothFail},
      {"$set of a list", doc({{"$set", Value(List{Value(1)})}}), kBothFail},
      {"$set of null", doc({{"$set", Value(common::Null{})}}), kBothFail},
      {"$set of an absent value", doc({{"$set", Value()}}), kBothFail},
      {"$set of a reference to no map", doc({{"$set", Value(DocMapPtr())}}), kBothFail},
      {"$set of a number beside another operator", doc({{"$inc", doc({{"n", Value(1)}})}, {"$set", Value(5)}}), kBothFail},
      // What the store refuses anyway.
      {"a $ key in $set", doc({{"$set", doc({{"$x", Value(1)}})}}), kBothFail},
      {"an empty key in $set", doc({{"$set", doc({{"", Value(1)}})}}), kBothFail},
      {"an unknown operator", doc({{"$nosuchop", doc({{"n", Value(1)}})}}), kBothFail},
      {"two operators on one field", doc({{"$set", doc({{"n", Value(1)}})}, {"$inc", doc({{"n", Value(1)}})}}), kBothFail},
      {"$inc of text", doc({{"$inc", doc({{"g", Value(1)}})}}), kBothFail},
      // The stamp's own field changed by other means.
      {"$inc of the stamp", doc({{"$inc", doc({{"auto_updatetime", Value(1)}})}}), kStampConflicts},
      {"$unset of the stamp", doc({{"$unset", doc({{"auto_updatetime", Value("")}})}}), kStampConflicts},
      {"$set below the stamp", doc({{"$set", doc({{"auto_updatetime.x", Value(1)}})}}), kStampConflicts},
      {"$rename onto the stamp", doc({{"$rename", doc({{"g", Value("auto_updatetime")}})}}), kStampConflicts},
      {"$rename of the stamp", doc({{"$rename", doc({{"auto_updatetime", Value("old")}})}}), kStampConflicts},
  };
  // The filter picks the seeded document, so no case depends on an upsert.
  const Value byId(NewDoc({{"_id", Value(kId)}}));
  // Has m and k besides the usual fields, so that $max and $mul work on existing numbers.
  const DocMap seed{{"_id", Value(kId)}, {"g", Value("x")}, {"n", Value(0)}, {"m", Value(0)}, {"k", Value(1)}};
  // Takes the map by value and returns the copy without the key. A key that is not there is no
  // error, as on "users", which normally has no stamp.
  const auto without = [](DocMap d, const char* key) {
    if (const auto it = d.find(key); it != d.end()) d.erase(it);
    return d;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult stamped, plain;
    bool stampedOk = false, plainOk = false;
    // Both collections start each case from the same single document, whatever the case before did
    // to them.
    for (const char* coll : {"user", "users"}) {
      client_->Drop(db_, coll);
      client_->Insert(db_, coll, {seed});
    }
    // The stamp counts whole seconds, so it has to lie between the readings taken before and after
    // the write, both ends included.
    const std::int64_t before = std::time(nullptr);
    Logged([&] {
      // One update value is used for both writes, first on "user". A stamp that leaked into it
      // would turn up on "users" too.
      stampedOk = handle_.Update("user", byId, c.update, false, false, &stamped);
      plainOk = handle_.Update("users", byId, c.update, false, false, &plain);
    });
    const std::int64_t after = std::time(nullptr);
    const DocMap user = Docs("user").at(0), users = Docs("users").at(0);
    switch (c.expect) {
      case kBothSucceed: {
        ASSERT_TRUE(stampedOk) << stamped.status.ToString();
        ASSERT_TRUE(plainOk) << plain.status.ToString();
        const std::int64_t* stamp = user.at("auto_updatetime").get<std::int64_t>();
        ASSERT_NE(stamp, nullptr) << KindName(user.at("auto_updatetime"));
        EXPECT_GE(*stamp, before);
        EXPECT_LE(*stamp, after);
        // The field is removed on both sides because "$set of the stamp itself" writes 5 on
        // "users", while on "user" the current time takes its place. All the rest has to be equal.
        EXPECT_EQ(without(user, "auto_updatetime"), without(users, "auto_updatetime"));
        break;
      }
      case kBothFail:
        EXPECT_FALSE(stampedOk);
        EXPECT_FALSE(plainOk);
        // Compared with the whole seed, so a half-applied update or a stamp without its update
        // would show.
        EXPECT_EQ(user, seed) << "a refused update leaves the document as it was";
        EXPECT_EQ(users, seed);
        break;
      case kStampConflicts:
        // The code shows that the library refused it, before the store had to choose between the
        // two changes.
        EXPECT_TRUE(stamped.status.Is(common::LibraryCode::kInvalidArgument)) << stamped.status.ToString();
        EXPECT_NE(stamped.status.message().find("changes auto_updatetime by"), std::string::npos);
        // The same update is fine where no stamp is added, so it is the pair that is refused and
        // not the operator.
        EXPECT_TRUE(plainOk) << plain.status.ToString();
        EXPECT_EQ(user, seed);
        break;
    }
  }
}

TEST_F(WriteTest, TextFilters) {
  struct Case {
    const char* name;
    const char* filter;
    bool ok;
    int changed;
    const char* logged;  // nullptr: nothing
  };
  // In the operator case kId itself is excluded and the other id, one higher, matches. In the list
  // the hex text becomes an ObjectId while 'zzz' stays text. The unescaped apostrophe ends the
  // string after O, so parsing stops at the H, byte 9.
  const Case cases[] = {
      {"hex _id", "{'_id':'5f1e2d3c4b5a69788796a5b4'}", true, 1, nullptr},
      {"operator map", "{'_id':{'$gt':'5f1e2d3c4b5a69788796a5b4'}}", true, 1, nullptr},
      {"list under _id", "{'_id':{'$in':['5f1e2d3c4b5a69788796a5b4','zzz']}}", true, 1, nullptr},
      {"text id that spells no ObjectId", "{'_id':'zzz'}", true, 0, nullptr},
      {"malformed text", "{'g':'x'", false, 0, "更新错误 filter text stops parsing at byte 9 ({'g':'x')"},
      {"unescaped apostrophe", "{'g':'O'Hara'}", false, 0, "更新错误 filter text stops parsing at byte 9 ({'g':'O'H)"},
  };
  int value = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new number for each case, from 11 on, so the count below cannot include documents changed
    // by an earlier case.
    ++value;
    bool ok = false;
    const std::string log = Logged([&] {
      // Many documents are allowed, so a filter that was ignored or read as empty would change 2
      // instead of the expected number.
      ok = handle_.Update("upd", Value(c.filter), Set({{"n", Value(value)}}), false, true);
    });
    EXPECT_EQ(ok, c.ok) << log;
    EXPECT_EQ(CountWith("upd", "n", Value(value)), c.changed);
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST_F(WriteTest, RejectedUpdateIsLogged) {
  UpdateResult result;
  const std::string log = Logged([&] {
    // The filter is empty and picks one document or the other; g is text in both, so the store has
    // to refuse to increment it.
    EXPECT_FALSE(handle_.Update("upd", Value(NewDoc()), Value("{'$inc':{'g':1}}"), false, false, &result));
  });
  EXPECT_NE(log.find("更新错误 " + result.status.message()), std::string::npos) << log;
  EXPECT_EQ(result.status.domain(), common::ErrorDomain::kServer) << "the store answered; it refused the update";
  EXPECT_NE(result.status.code(), 0);
  EXPECT_FALSE(IsTransient(result.status));
  // The store answered with a refusal, so it is certain that nothing changed, unlike after a lost
  // answer.
  EXPECT_FALSE(result.status.writeMayHaveApplied());
  EXPECT_EQ(CountWith("upd", "g", Value("x")), 2);
}

// An update document says what to change: operators, or the fields of a replacement. One
// that says nothing, or both at once, is refused before anything is sent.
// The server's domain only for what the store itself answered; what the driver refuses
// before sending (its own checks of a document) is the driver's.
TEST_F(WriteTest, FailureTellsWhetherTheStoreOrTheDriverRefused) {
  const Value emptyKey(NewDoc({{"", Value(1)}}));
  // A filter for most cases and, in "duplicate id", the document to insert: its id is already in
  // the seeded collection.
  const Value byId(NewDoc({{"_id", Value(kId)}}));
  struct Case {
    const char* name;
    // Gets the result to fill and returns whether the write succeeded, so inserts and updates fit
    // one table.
    std::function<bool(WriteResult*)> run;
    common::ErrorDomain domain;
    const char* said;  // in the error
  };
  const Case cases[] = {
      {"insert with an empty key", [&](WriteResult* r) { return handle_.Insert("upd", emptyKey, r).ok(); },
       common::ErrorDomain::kDriver, "empty key"},
      {"update with an empty key", [&](WriteResult* r) { return handle_.Update("upd", byId, Set({{"", Value(1)}}), false, false, r); },
       common::ErrorDomain::kDriver, "empty key"},
      {"replacement with an empty key", [&](WriteResult* r) { return handle_.Update("upd", byId, emptyKey, false, false, r); },
       common::ErrorDomain::kDriver, "empty key"},
      // The store's checks: a key it does not take, a duplicate _id.
      {"insert of a $ key", [&](WriteResult* r) { return handle_.Insert("upd", Value(NewDoc({{"t", Value(NewDoc({{"$date", Value(1)}}))}})), r).ok(); },
       common::ErrorDomain::kServer, "$date"},
      {"duplicate id", [&](WriteResult* r) { return handle_.Insert("upd", byId, r).ok(); }, common::ErrorDomain::kServer,
       "duplicate key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult result;
    Logged([&] { EXPECT_FALSE(c.run(&result)); });
    EXPECT_EQ(result.status.domain(), c.domain) << result.status.ToString();
    EXPECT_NE(result.status.message().find(c.said), std::string::npos) << result.status.message();
    // Refused documents are refused again next time, whoever refused them.
    EXPECT_FALSE(IsTransient(result.status));
    EXPECT_FALSE(result.status.writeMayHaveApplied());
  }
  // Still the two seeded documents: no refused insert left anything behind.
  EXPECT_EQ(Docs("upd").size(), 2u);
}

TEST_F(WriteTest, UpdateDocumentMustSayWhatToChange) {
  // A hex text id, which has to find the document whose id is the ObjectId kId.
  const Value byId("{'_id':'5f1e2d3c4b5a69788796a5b4'}");
  struct Case {
    const char* name;
    Value update;
    // Many documents, which rules out a replacement: one full document cannot take the place of
    // several with different ids.
    bool multi;
    const char* refused;  // the start of the reason
  };
  const Case cases[] = {
      {"absent", Value(), false, "update is absent: an update needs operators"},
      {"empty map", Value(NewDoc()), false, "update is empty: an update needs operators"},
      {"empty text", Value("{}"), false, "update is empty: an update needs operators"},
      {"operators and fields", Value("{'$set':{'n':1},'g':'y'}"), false, "update mixes operators and fields ($set and g)"},
      {"a replacement for many", Value("{'g':'y'}"), true, "update is a replacement, which changes one document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult result;
    const std::string log = Logged([&] { EXPECT_FALSE(handle_.Update("upd", byId, c.update, false, c.multi, &result)); });
    // The start of the reason is enough; the rest may give advice.
    EXPECT_TRUE(result.status.message().starts_with(c.refused)) << result.status.message();
    EXPECT_TRUE(result.status.Is(common::LibraryCode::kInvalidArgument));
    EXPECT_NE(log.find("更新错误 " + result.status.message()), std::string::npos) << log;
  }
  EXPECT_EQ(CountWith("upd", "g", Value("x")), 2) << "nothing was sent";

  // A replacement with fields replaces the one document (and is stamped on "user").
  for (const char* coll : {"upd", "user"}) {
    SCOPED_TRACE(coll);
    WriteResult result;
    // The same replacement on a plain collection and on the one that gets a stamp.
    ASSERT_TRUE(handle_.Update(coll, byId, Value("{'g':'y','m':1}"), false, false, &result)) << result.status.ToString();
    EXPECT_EQ(result.matched, 1);
    DocMap doc = Docs(coll, {{"_id", Value(kId)}}).at(0);
    EXPECT_EQ(doc.at("g"), Value("y"));
    // n was in the seed and is not in the replacement, so its absence tells a replacement from a
    // $set of the same fields.
    EXPECT_FALSE(doc.contains("n")) << "replaced, not merged";
    EXPECT_EQ(doc.contains("auto_updatetime"), std::string_view(coll) == "user");
  }
}

// Threads that share one update value of collection "user": each write stamps its own
// copy, never the caller's map (ThreadSanitizer runs this).
TEST_F(WriteTest, SharedUpdateValueAcrossThreads) {
  // The map that both threads share. The test keeps its own reference, to compare it afterwards.
  const auto set = NewDoc({{"n", Value(3)}});
  const Value update(NewDoc({{"$set", Value(set)}}));
  const Value byGroup("{'g':'x'}");
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  for (int t = 0; t < 2; ++t) {
    // Each thread makes 20 writes. They overlap, so a stamp written into the shared map would be a
    // data race as well as a wrong result.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Failures are counted and not asserted in the threads; the check follows once they have
        // ended.
        if (!handle_.Update("user", byGroup, update, false, true)) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*set, (DocMap{{"n", Value(3)}})) << "the caller's value is not changed";
  for (const DocMap& doc : Docs("user")) EXPECT_TRUE(doc.contains("auto_updatetime"));
}

// What a caller acts on: the store's error code, the id of a document created.
TEST_F(WriteTest, ResultCarriesTheStoreCodeAndTheNewId) {
  WriteResult result;
  // Has no _id, so the library has to make one and report it.
  const auto mine = NewDoc({{"g", Value("new")}});
  ASSERT_TRUE(handle_.Insert("upd", Value(mine), &result).ok()) << result.status.ToString();
  // Points into result and is valid until the next write refills it, so it is used before that.
  const pushstats::common::ObjectId* id = result.insertedId.get<pushstats::common::ObjectId>();
  ASSERT_NE(id, nullptr) << KindName(result.insertedId);
  EXPECT_EQ(CountWith("upd", "_id", Value(*id)), 1);
  EXPECT_FALSE(mine->contains("_id"));

  ASSERT_TRUE(handle_.Insert("upd", Value("{'_id':7}"), &result).ok());
  // A plain number in text is a double, and the reported id keeps that type: 7.0, not the integer
  // 7.
  EXPECT_EQ(result.insertedId, Value(7.0));

  common::Status duplicate;
  // The id is already in the seed. The returned status and the one in result must agree, so a
  // caller may use either.
  Logged([&] { duplicate = handle_.Insert("upd", Value(NewDoc({{"_id", Value(kId)}})), &result); });
  EXPECT_TRUE(duplicate.Is(common::ErrorDomain::kServer, server_code::kDuplicateKey)) << duplicate.ToString();
  EXPECT_TRUE(result.status.Is(common::ErrorDomain::kServer, server_code::kDuplicateKey)) << "the same, in the result";
  // result still held 7.0 from the insert before; a failed insert has to clear it, or the caller
  // would take the old id for a new document.
  EXPECT_TRUE(result.insertedId.absent());

  // Nothing matches, so the upsert creates a document. Its id is made on the way and reported like
  // that of an insert.
  ASSERT_TRUE(handle_.Update("upd", Value("{'g':'upserted'}"), Set({{"n", Value(1)}}), true, false, &result));
  EXPECT_EQ(result.inserted, 1);
  ASSERT_NE(result.insertedId.get<pushstats::common::ObjectId>(), nullptr) << KindName(result.insertedId);
  EXPECT_EQ(CountWith("upd", "_id", result.insertedId), 1);
}

TEST_F(WriteTest, FilterOfAnotherKindIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    Value filter;
    const char* said;
  };
  // A kind that is no document is refused by name. Reading one as "no filter" would be the worst
  // outcome, since an update of many would then reach the whole collection.
  const Case cases[] = {
      {"int32", Value(5), "filter is int32, not a document"},
      {"int64", Value(std::int64_t{5}), "filter is int64, not a document"},
      {"native int", Value::Int(5), "filter is int, not a document"},
      {"double", Value(1.5), "filter is double, not a document"},
      {"boolean", Value(true), "filter is bool, not a document"},
      {"list", Value(pushstats::common::List{Value(NewDoc({{"g", Value("x")}}))}), "filter is list, not a document"},
      {"ObjectId", Value(kId), "filter is objectid, not a document"},
      {"null", Value(pushstats::common::Null{}), "filter is null, not a document"},
      {"date", Value(pushstats::common::DateTime{0}), "filter is date, not a document"},
      {"reference to no document", Value(DocMapPtr()), "filter is a document reference that holds no document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateResult result;
    const std::string log = Logged([&] {
      // Many documents on purpose: a filter that was dropped would change both, and the count of
      // 77 below would show it.
      EXPECT_FALSE(handle_.Update("upd", c.filter, Set({{"n", Value(77)}}), false, true, &result));
    });
    EXPECT_NE(log.find(std::string("更新错误 ") + c.said), std::string::npos) << log;
    // The exact message, with the kind of the value in it, so that a caller can see what was
    // passed.
    EXPECT_EQ(result.status.message(), c.said);
    EXPECT_TRUE(result.status.Is(common::LibraryCode::kInvalidArgument));
    EXPECT_EQ(CountWith("upd", "n", Value(77)), 0) << "no document may change";
  }
  // An absent filter keeps its meaning: every document.
  EXPECT_TRUE(handle_.Update("upd", Value(), Set({{"n", Value(78)}}), false, true));
  EXPECT_EQ(CountWith("upd", "n", Value(78)), 2);
}

TEST_F(WriteTest, ResultTellsMatchedAndModified) {
  struct Case {
    const char* name;
    Value filter;
    int n;
    bool multi;
    std::int64_t matched, modified;
  };
  const Value byId(NewDoc({{"_id", Value(kId)}}));
  // The order matters: the second case repeats the first and finds n already 7, so it matches 1
  // and modifies 0. The last sets 8, which neither document has, so both change.
  const Case cases[] = {
      {"one matched and changed", byId, 7, false, 1, 1},
      {"matched, already so", byId, 7, false, 1, 0},
      {"none matched", Value(NewDoc({{"g", Value("nobody")}})), 7, false, 0, 0},
      {"many", Value(NewDoc({{"g", Value("x")}})), 8, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateResult result;
    // A failure planted in the result beforehand: a successful write has to clear it and not just
    // fill in the counts.
    result.status = common::Status::Library(common::LibraryCode::kFault, "stale");
    EXPECT_TRUE(handle_.Update("upd", c.filter, Set({{"n", Value(c.n)}}), false, c.multi, &result));
    EXPECT_EQ(result.matched, c.matched);
    EXPECT_EQ(result.modified, c.modified);
    EXPECT_TRUE(result.status.ok()) << result.status.ToString();
  }
}

TEST_F(WriteTest, ThirdConcurrentUpdateWaitsForASlot) {
  // Both slots taken by holders that give them back only when told to.
  std::latch holding(2), release(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    // A holder takes a slot, reports it, waits for the signal and gives the slot back. No store is
    // involved, so the timing is entirely the test's.
    holders.emplace_back([&] {
      handle_.Open();
      holding.count_down();
      release.wait();
      handle_.Close();
    });
  }
  // Returns once both holders have their slot. Without it the third update could get in first and
  // would not have to wait.
  holding.wait();
  ASSERT_EQ(handle_.pool->Taken(), 2);

  // A plain bool is enough: the thread writes it and this one reads it after the join, which
  // orders the two.
  bool result = false;
  std::thread third([&] {
    result = handle_.Update("upd", Value(NewDoc({{"_id", Value(kId)}})), Set({{"n", Value(99)}}), false, false);
  });
  while (handle_.pool->Waiting() == 0) std::this_thread::yield();
  // Looked up through client_, which needs no slot of the handle. The loop above has seen the
  // update waiting, so its write cannot have been sent.
  EXPECT_EQ(CountWith("upd", "n", Value(99)), 0) << "the third update must wait for a slot";

  // One signal frees both holders. It has to come before the joins, as the third thread waits for
  // a slot and the holders for this latch.
  release.count_down();
  third.join();
  for (auto& h : holders) h.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(CountWith("upd", "n", Value(99)), 1);
  // Two holders and one update have each returned their slot, so none is lost for later writes.
  EXPECT_EQ(handle_.pool->Taken(), 0);
}

TEST_F(WriteTest, TextIdsAndBigIntegersHitTheirOwnDocuments) {
  const pushstats::common::ObjectId zero;
  client_->Insert(db_, "ids",
                  {{{"_id", Value(zero)}}, {{"_id", Value("zzz")}}, {{"_id", Value(kId)}},
                   {{"_id", Value(1)}, {"big", Value(std::int64_t{9007199254740992})}},
                   {{"_id", Value(2)}, {"big", Value(std::int64_t{9007199254740993})}}});
  struct Case {
    const char* name;
    const char* filter;
    std::vector<Value> hit;  // the ids of the documents the update must change
  };
  // 9007199254740992 is 2^53, and a double cannot hold the next integer. If the text went through
  // a double, ...993 would become ...992 and hit document 1 instead of 2. In the range, 'zzz' lies
  // between 'a' and 'zzzz'.
  const Case cases[] = {
      {"text id", "{'_id':'zzz'}", {Value("zzz")}},
      {"text and hex ids in a list", "{'_id':{'$in':['zzz','5f1e2d3c4b5a69788796a5b4']}}", {Value("zzz"), Value(kId)}},
      {"text ids in a range", "{'_id':{'$gte':'a','$lt':'zzzz'}}", {Value("zzz")}},
      {"integer beyond 2^53", "{'big':9007199254740993}", {Value(2)}},
      {"integer beyond 2^53 in a range", "{'big':{'$gt':9007199254740992}}", {Value(2)}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new value of n marks the documents changed in this case, apart from those of earlier ones.
    ++n;
    WriteResult result;
    ASSERT_TRUE(handle_.Update("ids", Value(c.filter), Set({{"n", Value(n)}}), false, true, &result)) << result.status.ToString();
    // The number alone would not do: a filter that hit the wrong document would match one as well,
    // so the ids are checked below.
    EXPECT_EQ(result.matched, static_cast<std::int64_t>(c.hit.size()));
    const auto changed = Docs("ids", {{"n", Value(n)}});
    ASSERT_EQ(changed.size(), c.hit.size());
    for (const DocMap& doc : changed) {
      // The store may return the documents in any order, so each id is looked up among the
      // expected ones.
      EXPECT_NE(std::find(c.hit.begin(), c.hit.end(), doc.at("_id")), c.hit.end()) << BsonIdToSId(doc.at("_id"));
    }
  }
  EXPECT_EQ(Docs("ids", {{"_id", Value(zero)}}).at(0).size(), 1u) << "the all-zero id is nobody's target";

  // Updates and inserts written as text keep such integers exact.
  ASSERT_TRUE(handle_.Update("ids", Value("{'_id':1}"), Value("{'$set':{'exact':-9007199254740993}}"), false, false));
  // The largest 64-bit integer, written without any suffix or type: text keeps it as an integer
  // because a double could not hold it exactly.
  ASSERT_TRUE(handle_.Insert("ids", Value("{'_id':3,'exact':9223372036854775807}")).ok());
  // Compared as a 64-bit integer; a detour through a double would have given an even number.
  EXPECT_EQ(Docs("ids", {{"_id", Value(1)}}).at(0).at("exact"), Value(std::int64_t{-9007199254740993}));
  EXPECT_EQ(Docs("ids", {{"_id", Value(3)}}).at(0).at("exact"), Value(std::numeric_limits<std::int64_t>::max()));
}

// The id rule of text holds at every depth, in every verb: a hex _id under $or, $and,
// $nor, $not, in a path or in a $match stage reaches the store as the ObjectId it spells.
TEST_F(WriteTest, TextIdsAtEveryDepthInEveryVerb) {
  const std::string hex = "5f1e2d3c4b5a69788796a5b4";
  // An embedded document with the id inside a list, for the filter on a path that ends in _id.
  client_->Insert(db_, "nested", {{{"_id", Value(1)}, {"items", Value(pushstats::common::List{Value(NewDoc({{"_id", Value(kId)}}))})}}});
  MgoSess sess = handle_.GetMgoConn();
  sess.DB(db_).C("upd");
  // Puts a filter in text form into a $match stage and returns how many documents come through.
  const auto aggregated = [&](const std::string& match) {
    return ReadAll(sess.Aggregate(Value(pushstats::common::List{Value("{'$match':" + match + "}")}))).size();
  };
  struct Case {
    const char* name;
    // Each verb has its own way to report a number; the lambdas reduce them to it, and each has to
    // be 1.
    std::function<std::int64_t()> run;  // how many documents the verb found or changed
  };
  WriteResult result;
  // Run in this order, because the remove at the end deletes the document that the cases before it
  // find. $nor over "not equal" and $not over $ne are both double negations and pick exactly the
  // one id.
  const Case cases[] = {
      {"Count under $or", [&] { return *sess.Find(Value("{'$or':[{'g':'none'},{'_id':'" + hex + "'}]}")).Count(); }},
      {"Find under $not", [&] {
         return static_cast<std::int64_t>(ReadAll(sess.Find(Value("{'_id':{'$not':{'$ne':'" + hex + "'}}}")).Iter()).size());
       }},
      // (The store, FerretDB 1.24, matches no embedded document by $elemMatch; the unit tests
      // show the rule there.)
      {"Count by a path ending in _id", [&] {
         return *handle_.GetMgoConn().DB(db_).C("nested").Find(Value("{'items._id':'" + hex + "'}")).Count();
       }},
      {"Aggregate $match under $and", [&] { return static_cast<std::int64_t>(aggregated("{'$and':[{'_id':'" + hex + "'}]}")); }},
      {"Update under $nor", [&] {
         handle_.Update("upd", Value("{'$nor':[{'_id':{'$ne':'" + hex + "'}}]}"), Set({{"n", Value(5)}}), false, true, &result);
         return result.matched;
       }},
      {"Remove under $or", [&] {
         (void)handle_.Remove("upd", Value("{'$or':[{'_id':'" + hex + "'}]}"), true, &result);
         return result.deleted;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), 1);
  }
  // With the id left as text, $nor would have matched both documents. The remove took the one that
  // was meant.
  EXPECT_EQ(Docs("upd").size(), 1u) << "the other document is untouched";
}

// Escapes of the single-quote form are JSON's, and an integer is written from text in its
// typed form; a plain number of text is a double, as documented.
TEST_F(WriteTest, TextIsStoredAsWritten) {
  WriteResult result;
  ASSERT_TRUE(handle_.Update("upd", Value("{'_id':'5f1e2d3c4b5a69788796a5b4'}"),
                             Value(R"({'$set':{'s':'it\'s','q':'say "hi"','l':{'$numberLong':'5'}},'$inc':{'n':{'$numberInt':'1'}}})"),
                             false, false, &result))
      << result.status.ToString();
  // Read back through the test client, so the stored types are seen and not what the library
  // remembers of them.
  DocMap doc = Docs("upd", {{"_id", Value(kId)}}).at(0);
  EXPECT_EQ(doc.at("s"), Value("it's"));
  EXPECT_EQ(doc.at("q"), Value("say \"hi\""));
  // n was an int32 of 0, and $numberInt adds an int32, so the sum keeps that type.
  EXPECT_NE(doc.at("n").get<std::int32_t>(), nullptr) << KindName(doc.at("n"));
  EXPECT_EQ(doc.at("n"), Value(1));
  EXPECT_EQ(doc.at("l"), Value(std::int64_t{5}));
  // The same increment with a plain 1, which text makes a double. Adding it to the int32 turns the
  // stored field into a double, as the next read shows with 2.0.
  ASSERT_TRUE(handle_.Update("upd", Value("{'_id':'5f1e2d3c4b5a69788796a5b4'}"), Value("{'$inc':{'n':1}}"), false, false));
  doc = Docs("upd", {{"_id", Value(kId)}}).at(0);
  EXPECT_EQ(doc.at("n"), Value(2.0));
}

TEST_F(WriteTest, TextBeyondTheIntegerRangeIsRefusedByEveryOperation) {
  // 2^63, one more than the largest 64-bit integer. Rounding it to a double would store or match
  // another number without notice, so it is refused.
  const std::string big = "9223372036854775808";
  // The common part of the messages; each case puts the name of the argument in front: filter,
  // update or document.
  const std::string holds = "text holds " + big + ", an integer beyond the 64-bit range";
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::string line;
  };
  // One value used as a filter and as a document to insert, so the rule is seen to belong to text
  // and not to its role.
  const Value text("{'n':" + big + "}");
  const Value byGroup("{'g':'x'}");
  const Case cases[] = {
      {"update filter", [&] { return handle_.Update("upd", text, Set({{"n", Value(1)}}), false, true); }, "更新错误 filter " + holds},
      {"update", [&] { return handle_.Update("upd", byGroup, Value("{'$set':{'n':" + big + "}}"), false, true); },
       "更新错误 update " + holds},
      {"insert", [&] { return handle_.Insert("upd", text).ok(); }, "插入错误 document " + holds},
      {"remove", [&] { return handle_.Remove("upd", text, true).ok(); }, "删除错误 filter " + holds},
      {"find", [&] { return handle_.GetMgoConn().DB(db_).C("upd").Find(text).Iter().status().ok(); }, "mgo find err filter " + holds},
      {"count", [&] { return handle_.GetMgoConn().DB(db_).C("upd").Find(text).Count().ok(); }, "mgo count err filter " + holds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Logged([&] { EXPECT_FALSE(c.run()); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  const auto docs = Docs("upd");
  ASSERT_EQ(docs.size(), 2u);
  // n is 0 in both, so neither the update with the bad filter nor the one with the bad value
  // changed a document.
  for (const DocMap& doc : docs) EXPECT_EQ(doc.at("n"), Value(0));
}

// Text or a key that is not UTF-8 never reaches the store, whatever carries it: the store
// would keep U+FFFD in its place, and a filter holding it would match nothing.
TEST_F(WriteTest, IllFormedUtf8IsRefusedByEveryOperationNamingWhere) {
  using common::List;
  // Two literals side by side, because a hex escape takes all the hex digits that follow: in one
  // literal the b would become part of it.
  const std::string bad("a\xff" "b");
  // {"$or": [{"g": "x"}, {"g": <bad>}]}: deep in a filter that would otherwise match both.
  const Value badFilter(NewDoc({{"$or", Value(List{Value(NewDoc({{"g", Value("x")}})), Value(NewDoc({{"g", Value(bad)}}))})}}));
  // The path counts list entries from 0, so 1 is the second branch of $or. The byte counts from 1:
  // a is the first, \xff the second.
  const std::string badText = "text at \"$or.1.g\" is not UTF-8: ill-formed byte at 2";
  // The ill-formed text is now part of a key, one level down. With the k in front, the bad byte is
  // the third of that key.
  const Value badKey(NewDoc({{"s", Value(NewDoc({{"k" + bad, Value(1)}}))}}));
  const std::string badKeyText = "document key \"s.ka\\xffb\" is not UTF-8: ill-formed byte at 3";
  const Value byGroup("{'g':'x'}");
  const auto session = [&] { return handle_.GetMgoConn().DB(db_).C("upd"); };
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::string line;
  };
  // The upsert case passes the inner map of badKey as a replacement, so its message names the key
  // without the "s." in front. The list in the update case shows the index of its second entry, 1.
  const Case cases[] = {
      {"insert", [&] { return handle_.Insert("upd", Value(NewDoc({{"s", Value(bad)}}))).ok(); },
       "插入错误 text at \"s\" is not UTF-8: ill-formed byte at 2"},
      {"insert of a key", [&] { return handle_.Insert("upd", badKey).ok(); }, "插入错误 " + badKeyText},
      {"update filter", [&] { return handle_.Update("upd", badFilter, Set({{"n", Value(1)}}), false, true); },
       "更新错误 " + badText},
      {"update", [&] { return handle_.Update("upd", byGroup, Set({{"s", Value(List{Value("ok"), Value(bad)})}}), false, true); },
       "更新错误 text at \"$set.s.1\" is not UTF-8"},
      {"upsert of a key", [&] { return handle_.Update("upd", Value("{'g':'new'}"), Value(badKey.doc()->at("s")), true, false); },
       "更新错误 document key \"ka\\xffb\""},
      {"remove", [&] { return handle_.Remove("upd", badFilter, true).ok(); }, "删除错误 " + badText},
      {"find", [&] { return session().Find(badFilter).Iter().status().ok(); }, "mgo find err " + badText},
      {"projection", [&] { return session().Find(byGroup).Select(badKey).Iter().status().ok(); }, "mgo find err " + badKeyText},
      {"count", [&] { return session().Find(badFilter).Count().ok(); }, "mgo count err " + badText},
      {"aggregate", [&] { return session().Aggregate(Value(List{Value(NewDoc({{"$match", badFilter}}))})).status().ok(); },
       "mgo find err text at \"$match.$or.1.g\" is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas return true for success, so one check serves for all verbs, and the line has to
    // hold the verb's prefix and the place.
    const std::string log = Logged([&] { EXPECT_FALSE(c.run()); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  WriteResult result;
  // Once more for the result, whose code shows that the library refused the text before the store
  // saw it.
  Logged([&] { EXPECT_FALSE(handle_.Insert("upd", Value(NewDoc({{"s", Value(bad)}})), &result)); });
  EXPECT_TRUE(result.status.Is(common::LibraryCode::kInvalidArgument));
  const auto docs = Docs("upd");
  ASSERT_EQ(docs.size(), 2u);
  for (const DocMap& doc : docs) {
    // One branch of the bad filter matches both documents, so an update or a remove that ignored
    // the other branch would show here.
    EXPECT_EQ(doc.at("n"), Value(0));
    EXPECT_FALSE(doc.contains("s"));
  }
}

TEST_F(WriteTest, KeyOrderSurvivesTheWire) {
  // Collects the keys in the order in which the map iterates, since comparing maps alone would not
  // state what order is expected.
  const auto keys = [](const DocMap& doc) {
    std::vector<std::string> out;
    for (const auto& [key, value] : doc) out.push_back(key);
    return out;
  };
  // Neither alphabetical nor numbered in key order, so a container or a step that sorted its keys
  // would be noticed.
  const auto sub = NewDoc({{"z", Value(1)}, {"y", Value(2)}, {"x", Value(3)}});
  ASSERT_TRUE(handle_.Insert("order", Value(NewDoc({{"_id", Value(1)}, {"c", Value(1)}, {"b", Value(2)}, {"a", Value(3)}, {"sub", Value(sub)}}))));
  MgoSess sess = handle_.GetMgoConn();
  sess.DB(db_).C("order");
  const auto read = ReadAll(sess.Iter());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(keys(*read[0]), (std::vector<std::string>{"_id", "c", "b", "a", "sub"}));
  // Order holds in the embedded document too, not just at the top.
  EXPECT_EQ(keys(*read[0]->at("sub").doc()), (std::vector<std::string>{"z", "y", "x"}));

  // The store compares embedded documents field by field, in order.
  const auto reversed = NewDoc({{"x", Value(3)}, {"y", Value(2)}, {"z", Value(1)}});
  // A filter on a whole embedded document matches when fields, values and order are the same. The
  // map and the text below both have to keep z, y, x on their way to the store.
  EXPECT_EQ(sess.Find(Value(NewDoc({{"sub", Value(sub)}}))).Count().value_or(-1), 1);
  EXPECT_EQ(sess.Find(Value("{'sub':{'z':1,'y':2,'x':3}}")).Count().value_or(-1), 1);
  // The same fields and values in another order are a different document to the store, so a filter
  // that lost its order would find nothing.
  EXPECT_EQ(sess.Find(Value(NewDoc({{"sub", Value(reversed)}}))).Count().value_or(-1), 0);

  // A document read and written back keeps its order.
  ASSERT_TRUE(handle_.Update("order", Value("{'_id':1}"), Value(NewDoc({{"$set", Value(NewDoc({{"copy", read[0]->at("sub")}}))}})),
                             false, false));
  // The value read from one document was written under another name. A match with the original
  // shows that reading, holding and writing it kept the order.
  EXPECT_EQ(sess.Find(Value(NewDoc({{"copy", Value(sub)}}))).Count().value_or(-1), 1);
  EXPECT_EQ(keys(*Docs("order").at(0).at("copy").doc()), (std::vector<std::string>{"z", "y", "x"}));
}

TEST_F(WriteTest, InsertTakesMapsAndTextAndRefusesTheRest) {
  struct Case {
    const char* name;
    Value doc;
    const char* refused;  // the reason; null when the insert must succeed
  };
  // The refusals name the argument "document", where those of other verbs say "filter" or
  // "update". The duplicate id is the store's refusal, so its wording is left open.
  const Case cases[] = {
      {"map without _id", Value(NewDoc({{"g", Value("map")}})), nullptr},
      {"text with a hex _id", Value("{'_id':'5f1e2d3c4b5a69788796a5c0','g':'text'}"), nullptr},
      {"absent", Value(), "document is absent"},
      {"int32", Value(5), "document is int32, not a document"},
      {"reference to no document", Value(DocMapPtr()), "document is a document reference that holds no document"},
      {"malformed text", Value("{'g':"), "document text stops parsing at byte 6"},
      {"a second document with the same _id", Value(NewDoc({{"_id", Value(kId)}})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult result;
    bool ok = false;
    const std::string log = Logged([&] { ok = handle_.Insert("upd", c.doc, &result).ok(); });
    EXPECT_EQ(ok, c.refused == nullptr) << result.status.ToString();
    // The count in the result follows the outcome and does not stay at 1 after a refused insert.
    EXPECT_EQ(result.inserted, ok ? 1 : 0);
    if (c.refused) {
      EXPECT_NE(result.status.message().find(c.refused), std::string::npos) << result.status.message();
      EXPECT_NE(log.find("插入错误 " + result.status.message()), std::string::npos) << log;
    }
  }
  // Two seeded documents and the two inserts that were accepted.
  EXPECT_EQ(Docs("upd").size(), 4u);
  // Looked up by the ObjectId: the hex text of the insert was stored as the id it spells and not
  // as text.
  EXPECT_EQ(Docs("upd", {{"_id", Value(*pushstats::common::ObjectId::FromHex("5f1e2d3c4b5a69788796a5c0"))}}).size(), 1u);
  const auto mine = NewDoc({{"g", Value("mine")}});
  ASSERT_TRUE(handle_.Insert("upd", Value(mine)).ok());
  // The id that the store needs is added to a copy, so the caller can insert the same map again
  // and get another document.
  EXPECT_FALSE(mine->contains("_id")) << "the caller's map is not changed";
}

TEST_F(WriteTest, RemoveNeedsAFilterThatSaysWhich) {
  struct Case {
    const char* name;
    Value filter;
    const char* refused;
  };
  // An absent filter means every document to an update or a read, but a remove refuses it. An
  // empty map or empty text gives the same answer, so none of the three ways of saying nothing
  // empties a collection.
  const Case cases[] = {
      {"absent", Value(), "filter is empty: Remove never removes every document"},
      {"empty map", Value(NewDoc()), "filter is empty: Remove never removes every document"},
      {"empty text", Value("{}"), "filter is empty: Remove never removes every document"},
      {"int32", Value(5), "filter is int32, not a document"},
      {"reference to no document", Value(DocMapPtr()), "filter is a document reference that holds no document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult result;
    // Many documents are allowed here, so a filter that slipped through would remove both and not
    // just one.
    const std::string log = Logged([&] { EXPECT_FALSE(handle_.Remove("upd", c.filter, true, &result)); });
    EXPECT_EQ(result.status.message(), c.refused);
    EXPECT_NE(log.find(std::string("删除错误 ") + c.refused), std::string::npos) << log;
  }
  ASSERT_EQ(Docs("upd").size(), 2u) << "nothing removed";

  WriteResult result;
  // With false, one document goes although two match.
  EXPECT_TRUE(handle_.Remove("upd", Value(NewDoc({{"g", Value("x")}})), false, &result).ok());
  EXPECT_EQ(result.deleted, 1);
  // Removing nothing is a success with a count of 0, so a repeated remove does no harm and raises
  // no error.
  EXPECT_TRUE(handle_.Remove("upd", Value("{'g':'nobody'}"), true, &result).ok());
  EXPECT_EQ(result.deleted, 0);
  // With true, all matching documents go; just one is left after the removal above.
  EXPECT_TRUE(handle_.Remove("upd", Value("{'g':'x'}"), true, &result).ok());
  EXPECT_EQ(result.deleted, 1);
  EXPECT_TRUE(Docs("upd").empty());
}

}  // namespace
}  // namespace pushstats::mongodb
