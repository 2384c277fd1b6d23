// The stop-signal watcher in this process: real signals sent to it, and the ways the
// process ends (in a child process of the test's own, as death tests).
#include "stats_job/program/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pushstats/common/log.h"

namespace stats {
namespace {

using namespace std::chrono_literals;

// Waits, boundedly, until the watcher has taken the signal.
bool WaitForStopSignal(int signal) {
  for (int i = 0; i < 2000 && StopSignal() != signal; ++i) std::this_thread::sleep_for(5ms);
  return StopSignal() == signal;
}

// The run's thread stuck in a store call that does not return; after a generous while the
// child ends with a status no case expects, so that a watcher that never ends it fails the
// case instead of blocking it.
[[noreturn]] void Hang() {
  std::this_thread::sleep_for(30s);
  std::_Exit(97);
}

class StopWatcherTest : public testing::Test {
 protected:
  // The children run the test binary again, alone: a fork would copy a process whose
  // threads (a watcher of an earlier test) are gone but whose signal mask is not.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopWatcherTest, TheRunStopsByItselfWithinTheGrace) {
  bool spoke = false;
  {
    const StopWatcher watcher(60s);
    SetLastWords([&](int) { spoke = true; });
    EXPECT_EQ(StopSignal(), 0);
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(WaitForStopSignal(SIGHUP));
    EXPECT_TRUE(BeginEnding());
    EXPECT_TRUE(BeginEnding()) << "the run may claim its ending more than once";
  }
  EXPECT_FALSE(spoke) << "the last words are for a run that cannot end by itself";
  const StopWatcher next;
  EXPECT_EQ(StopSignal(), 0) << "each watcher starts afresh";
}

// The watcher's own wake, sent to the process from outside, is taken and ignored: no stop,
// and the watcher goes on watching.
TEST_F(StopWatcherTest, AWakeFromOutsideIsNoStopSignal) {
  const StopWatcher watcher(60s);
  ::kill(::getpid(), SIGRTMIN);
  sigset_t pending;
  for (int i = 0; i < 2000; ++i) {
    sigpending(&pending);
    if (!sigismember(&pending, SIGRTMIN)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(sigismember(&pending, SIGRTMIN)) << "the watcher did not take the wake";
  EXPECT_EQ(StopSignal(), 0);
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(WaitForStopSignal(SIGINT));
  EXPECT_TRUE(BeginEnding());
}

TEST_F(StopWatcherTest, AStuckRunEndsWithTheLastWordsWhenTheGraceRunsOut) {
  EXPECT_EXIT(
      {
        const StopWatcher watcher(100ms);
        SetLastWords([](int signal) { pushstats::common::Log("last words for", SignalName(signal)); });
        ::kill(::getpid(), SIGTERM);
        Hang();
      },
      testing::ExitedWithCode(128 + SIGTERM),
      "SIGTERM received(.|\n)*did not reach a safe point(.|\n)*last words for SIGTERM");
}

TEST_F(StopWatcherTest, ASecondSignalOfAnotherKindEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        const StopWatcher watcher(1h);
        SetLastWords([](int signal) { pushstats::common::Log("last words for", SignalName(signal)); });
        ::kill(::getpid(), SIGINT);
        if (!WaitForStopSignal(SIGINT)) std::_Exit(99);
        ::kill(::getpid(), SIGTERM);
        Hang();
      },
      testing::ExitedWithCode(128 + SIGTERM), "SIGTERM received after SIGINT(.|\n)*last words for SIGTERM");
}

// Last words that hang (a report on a disk that stopped answering) do not hold the process:
// the next stop signal ends it at once, whether the grace or a second signal began them.
TEST_F(StopWatcherTest, ASignalWhileTheLastWordsHangEndsTheProcessAtOnce) {
  for (const bool secondSignal : {false, true}) {
    SCOPED_TRACE(secondSignal ? "begun by a second signal" : "begun when the grace ran out");
    EXPECT_EXIT(
        {
          const StopWatcher watcher(secondSignal ? 1h : 100ms);
          static std::atomic<bool> speaking{false};
          SetLastWords([](int) {
            pushstats::common::Log("last words begin");
            speaking = true;
            Hang();
          });
          ::kill(::getpid(), SIGTERM);
          if (!WaitForStopSignal(SIGTERM)) std::_Exit(99);
          if (secondSignal) ::kill(::getpid(), SIGINT);
          for (int i = 0; i < 2000 && !speaking; ++i) std::this_thread::sleep_for(5ms);
          if (!speaking) std::_Exit(98);
          ::kill(::getpid(), SIGHUP);
          Hang();
        },
        testing::ExitedWithCode(128 + SIGHUP),
        "last words begin\n[^\n]*SIGHUP received while the last words are written: the process ends now\n$");
  }
}

// A run writing its closing lines when the grace runs out keeps the ending; only a second
// signal cuts it short, and then without last words, which would mix with its lines.
TEST_F(StopWatcherTest, ARunThatIsEndingKeepsTheEnding) {
  EXPECT_EXIT(
      {
        const StopWatcher watcher(10ms);
        SetLastWords([](int) { pushstats::common::Log("last words"); });
        if (!BeginEnding()) std::_Exit(98);
        ::kill(::getpid(), SIGINT);
        if (!WaitForStopSignal(SIGINT)) std::_Exit(99);
        std::this_thread::sleep_for(200ms);  // well past the grace
        pushstats::common::Log("the run's closing line");
        ::kill(::getpid(), SIGHUP);
        Hang();
      },
      testing::ExitedWithCode(128 + SIGHUP), "the run's closing line\n[^\n]*SIGHUP received after SIGINT[^\n]*\n$");
}

// A run whose closing lines are written but whose store connections do not close: the grace
// of a signal that comes then (or came before) ends the process with the run's own status.
TEST_F(StopWatcherTest, AHungTeardownAfterTheClosingLinesEndsWithTheRunsStatus) {
  for (const bool signalFirst : {true, false}) {
    SCOPED_TRACE(signalFirst ? "signal, then the closing lines" : "the closing lines, then a signal");
    EXPECT_EXIT(
        {
          const StopWatcher watcher(100ms);
          SetLastWords([](int) { pushstats::common::Log("last words"); });
          if (signalFirst) {
            ::kill(::getpid(), SIGTERM);
            if (!WaitForStopSignal(SIGTERM)) std::_Exit(99);
          }
          if (!BeginEnding()) std::_Exit(98);
          pushstats::common::Log("the run's closing line");
          EndingWritten(3);
          if (!signalFirst) ::kill(::getpid(), SIGTERM);
          Hang();
        },
        testing::ExitedWithCode(3),
        "the run's closing line\n(.|\n)*the run's closing lines are written, but its store connections did not "
        "close within 0.1 s of SIGTERM; the process ends now\n$");
  }
}

}  // namespace
}  // namespace stats
