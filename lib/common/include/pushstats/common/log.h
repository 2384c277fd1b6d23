// The process-wide logger: every line is "YYYY/MM/DD HH:MM:SS message" in local time, on
// standard error unless a sink is set. Safe from any thread; a line is written whole or not
// at all. No caller ever waits for standard error: its lines are queued and written by a
// thread of the logger's own (see WriteToStandardError). A line whose message is the same as
// the line's before it is counted, not written: "<message> (repeated N more times)" follows
// with the next different line, FlushLog, or at exit. This is the one place where lines are
// collapsed, the driver's among them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace pushstats::common {

// "1 day", "3 days": a count with its noun, for every count a line or a page shows.
std::string CountOf(std::int64_t n, std::string_view one, std::string_view many);

// Writes one line; a message that ends in a newline gets no second one. Newlines and carriage
// returns inside the message are written escaped, as \n and \r: one entry is one line.
void LogLine(std::string_view message);

// Joins the parts with single blanks: Log("mgo find err", error) -> "mgo find err <error>".
// A part of a type that {fmt} formats only with more of its headers (fmt::join, chrono)
// takes those headers in the caller's file.
template <class... Parts>
void Log(const Parts&... parts) {
  if constexpr (sizeof...(Parts) == 1) {
    LogLine(fmt::format("{}", parts...));
  } else {
    std::string line;
    bool first = true;
    const auto append = [&](const auto& part) {
      if (!first) line.push_back(' ');
      fmt::format_to(std::back_inserter(line), "{}", part);
      first = false;
    };
    (append(parts), ...);
    LogLine(line);
  }
}

// Receives each whole line, date stamp and trailing newline included. It is called under
// the logger's lock, one line at a time, from whichever thread logs: it must not log
// itself, nor wait for output (a sink for standard error hands its text to
// WriteToStandardError). A line whose sink throws goes to standard error.
using LogSink = std::function<void(std::string_view line)>;

// Sends every later line to sink instead of standard error; an empty sink restores standard
// error. A repeat count pending goes to the sink before. Returns the sink that was set
// before (empty for standard error).
LogSink SetLogSink(LogSink sink);

// Queues text for standard error and returns at once: a thread of the logger's own writes
// it, in order, whole. A standard error that does not drain stalls only that thread; text
// that would make more than a few MiB wait is dropped, and the next text queued is preceded
// by a line that says how many texts were dropped. Without a thread to be had, the caller
// writes itself.
void WriteToStandardError(std::string_view text);

// How long a flush waits for a standard error that takes nothing.
inline constexpr std::chrono::milliseconds kStandardErrorStall{1000};

// Waits until the text queued for standard error is written, or until standard error has
// taken nothing for `stalled`; true when written. At a normal exit the logger flushes by
// itself; a process that ends with _exit flushes first.
bool FlushStandardError(std::chrono::milliseconds stalled = kStandardErrorStall);

// Writes the pending "(repeated N more times)" line, if any, to the sink or the queue: before
// the closing line, and before the process ends in a way that skips exit handlers (_exit),
// then FlushStandardError.
void FlushLog();

}  // namespace pushstats::common
