#include "stats_job/report/endings_help.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stats_job/core/ending.h"

namespace stats {

namespace {

// The endings a run can exit with, ordered by exit status, then as the table has them.
std::vector<Ending> ByExitStatus() {
  std::vector<Ending> endings;
  for (std::size_t i = 0; i < kEndings.size(); ++i) {
    if (static_cast<Ending>(i) != Ending::kRunning) endings.push_back(static_cast<Ending>(i));
  }
  std::stable_sort(endings.begin(), endings.end(),
                   [](Ending a, Ending b) { return RowOf(a).exitStatus < RowOf(b).exitStatus; });
  return endings;
}

// "129, 130, 143" for the signals a run stops at; else the status itself.
std::string StatusText(Ending ending) {
  if (ending == Ending::kStopped) return "129, 130, 143";
  return std::to_string(RowOf(ending).exitStatus);
}

// text in lines of at most width columns, each after indent (the first after first).
std::string Wrapped(std::string_view first, std::string_view text, std::size_t indent, std::size_t width) {
  std::string out(first), line;
  const auto flush = [&] {
    out += line + "\n";
    line.clear();
  };
  std::size_t column = first.size();
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (!line.empty() && column + line.size() + 1 + word.size() > width) {
      flush();
      out += std::string(indent, ' ');
      column = indent;
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  flush();
  return out;
}

}  // namespace

std::string ExitStatusHelp() {
  std::string out = "Exit status (and the report's exit.ending):\n";
  int last = -2;
  for (const Ending ending : ByExitStatus()) {
    const EndingRow& row = RowOf(ending);
    const std::string status = row.exitStatus == last ? "" : StatusText(ending);
    last = row.exitStatus;
    out += Wrapped(fmt::format("  {:<15}", status), fmt::format("{}: {}", row.name, row.meaning), 17, 90);
  }
  return out;
}

std::string ExitStatusTable() {
  std::string out = "| status | ending | meaning |\n|---|---|---|\n";
  for (const Ending ending : ByExitStatus()) {
    const EndingRow& row = RowOf(ending);
    out += fmt::format("| {} | `{}` | {} |\n", StatusText(ending), row.name, row.meaning);
  }
  return out;
}

}  // namespace stats
