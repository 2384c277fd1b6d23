#include "pushstats/date/date.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/log.h"

namespace pushstats::date {

namespace {

using common::LibraryCode;
using common::Status;

// Appends one piece of a layout (no NUL byte in it) as strftime prints it. strftime's 0
// means both "nothing to print" and "no room": a blank after the layout makes every text
// at least one byte long, so 0 means no room, and the room doubles.
bool AppendPiece(std::string& out, std::string_view piece, const std::tm& local) {
  if (piece.empty()) return true;
  std::string format(piece);
  format.push_back(' ');
  std::array<char, 128> onStack;
  std::vector<char> onHeap;
  char* buffer = onStack.data();
  std::size_t room = onStack.size();
  for (;;) {
    const std::size_t n = std::strftime(buffer, room, format.c_str(), &local);
    if (n > 0) {
      out.append(buffer, n - 1);
      return true;
    }
    if (room >= kMaxDateText) return false;
    room = std::min(room * 2, kMaxDateText);
    onHeap.resize(room);
    buffer = onHeap.data();
  }
}

Status Failed(std::string message) {
  common::Log("date format error:", message);
  return Status::Library(LibraryCode::kInvalidArgument, std::move(message));
}

}  // namespace

std::string FormatDate(const std::time_t& src, std::string_view layout, Status* status) {
  const auto fail = [&](std::string message) {
    Status failure = Failed(std::move(message));
    if (status) *status = std::move(failure);
    return std::string();
  };
  std::tm local{};
  if (localtime_r(&src, &local) == nullptr) {
    return fail(fmt::format("{} seconds after 1970 lie beyond the years the local calendar can show", src));
  }
  // A NUL byte would end strftime's layout: each piece between them is printed on its own.
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t nul = layout.find('\0', start);
    if (!AppendPiece(out, layout.substr(start, nul - start), local)) {
      return fail(fmt::format("the layout gives a text longer than {} bytes", kMaxDateText));
    }
    if (nul == std::string_view::npos) break;
    out.push_back('\0');
    start = nul + 1;
  }
  if (status) *status = Status();
  return out;
}

std::string FormatDateByInt64(const std::int64_t& src, std::string_view layout, Status* status) {
  const std::time_t seconds = static_cast<std::time_t>(UnixSeconds(src));
  return FormatDate(seconds, layout, status);
}

}  // namespace pushstats::date
