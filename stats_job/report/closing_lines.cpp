/*
 * Picks days out of a run snapshot by their state, evidence or change and turns them into finished
 * lines of text, which are returned, not printed. The snapshot is only read, so what a function
 * says depends on how far the run had come when it was taken: a pending day is still to be written
 * for EvidenceLines but counts as not sent for ClosingLines. ClosingLines takes in the lines of
 * ChangeLines, in a dry run as well as after real writes; the other functions stand apart from
 * each other.
 */
#include "stats_job/report/closing_lines.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stats_job/core/collections.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/core/evidence.h"

namespace stats {

// The snapshot must be from before the write-back: the days written with zeros are found by their
// kPending state, and a day that has moved on from it is no longer named. With nothing to tell,
// the result is empty.
std::vector<std::string> EvidenceLines(const RunSnapshot& run) {
  std::vector<std::string> lines;
  if (const std::vector<std::string> notOver = run.DaysIn(DayState::kNotOver); !notOver.empty()) {
    lines.push_back(fmt::format("days not over yet, without push records so far, not written: {} (a run once they "
                                "are over sets their counts)",
                                DayRuns(notOver)));
  }
  if (const std::vector<std::string> without = run.DaysIn(DayState::kWithoutEvidence); !without.empty()) {
    lines.push_back(fmt::format("days without usable push records, not written: {} (push log archived?)",
                                DayRuns(without)));
  }
  if (run.evidence == EvidencePolicy::kWrite) {
    // The days that --allow-empty writes: over, without evidence, and with a document.
    std::vector<std::string> zeros;
    for (const DayRecord& day : run.days) {
      if (day.state == DayState::kPending && !day.evidence) {
        zeros.push_back(day.ymd);
      }
    }
    if (!zeros.empty()) {
      lines.push_back(fmt::format("days without usable push records, written with their zeros (--allow-empty): {}",
                                  DayRuns(zeros)));
    }
  }
  return lines;
}

std::vector<std::string> PlanLines(const RunSnapshot& run) {
  std::vector<std::string> lines;
  for (const DayRecord& day : run.days) {
    // The figures are dereferenced below, so a planned day that has none gets no line.
    if (day.state != DayState::kPlanned || !day.figures) continue;
    std::string sets;
    for (const PushKind kind : kPushKinds) {
      for (std::size_t f = 0; f < kFigureCount; ++f) {
        // Each piece ends with a space, which is why the format string below has none between the
        // sets and "where".
        if (kFigures[f].written) sets += fmt::format("{}={} ", FigureName(kind, kFigures[f]), (*day.figures)[IndexOf(kind)][f]);
      }
    }
    std::string change;
    // A changed day must hold both its stored counts and its new figures, as both are dereferenced
    // here. Other changes show their title alone, and a day with no change set adds nothing.
    if (day.change == DayChange::kChanged) {
      change = fmt::format("; {}: {}", RowOf(*day.change).title, ChangeText(*day.stored, *day.figures));
    } else if (day.change) {
      change = fmt::format("; {}", RowOf(*day.change).title);
    }
    lines.push_back(fmt::format("dry run: would set {}where ymd={}{}{}{}", sets, day.ymd,
                                day.documents > 1 ? fmt::format(" ({} documents)", day.documents) : "", change,
                                day.partial ? "; not over yet, not final" : ""));
  }
  return lines;
}

std::vector<std::string> ChangeLines(const RunSnapshot& run) {
  std::vector<std::string> lines;
  const std::string_view lead = run.DryRun() ? "dry run: " : "";
  for (std::size_t c = 0; c < kDayChanges.size(); ++c) {
    // The row number doubles as the enum value, so kDayChanges must keep the order of DayChange.
    const auto change = static_cast<DayChange>(c);
    std::vector<std::string> days;
    for (const DayRecord& day : run.days) {
      if (day.change == change) days.push_back(day.ymd);
    }
    if (days.empty()) continue;
    lines.push_back(fmt::format("{}{}: {}", lead, kDayChanges[c].days, DayRuns(days)));
    if (change != DayChange::kChanged) continue;
    // A second pass over the days, so that the line naming all the changed days comes before the
    // details of each.
    for (const DayRecord& day : run.days) {
      if (day.change == change) {
        lines.push_back(fmt::format("{}{}: {}", lead, day.ymd, ChangeText(*day.stored, *day.figures)));
      }
    }
  }
  if (const std::vector<std::string> partial = run.DaysIn(DayState::kPartial); !partial.empty()) {
    lines.push_back(fmt::format("days written in part, not over yet: {} (their counts are not final; a run once they "
                                "are over sets them)", DayRuns(partial)));
  }
  return lines;
}

std::vector<std::string> SummaryLines(const RunSnapshot& run) {
  std::vector<std::string> lines;
  // Without the run's own record there is no window or collection to name, so the whole summary is
  // left out.
  if (!run.run) return lines;
  lines.push_back(fmt::format("summary: window {}, statistics in {}.{}", WindowText(run.run->window), kPushDb,
                              run.run->statsCollection));
  // A column per kind and figure, as wide as its name.
  std::string header = "summary: ymd       ";
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) header += fmt::format(" {}", FigureName(kind, figure));
  }
  lines.push_back(header);
  for (const DayRecord& day : run.days) {
    // A date such as 2025-03-05 takes ten characters, as do "ymd" and its seven spaces in the
    // header; the columns line up only while both stay equal.
    std::string line = fmt::format("summary: {}", day.ymd);
    for (const PushKind kind : kPushKinds) {
      for (std::size_t f = 0; f < kFigureCount; ++f) {
        // A day without figures still gets its row, filled with zeros.
        const std::int64_t value = day.figures ? (*day.figures)[IndexOf(kind)][f] : 0;
        // Right-aligned to the length of the column's name: under Ztn_Phone (9 characters) a count
        // of 100 gets six spaces before it. A count longer than the name is printed whole and
        // shifts the rest of its row.
        line += fmt::format(" {:{}}", value, FigureName(kind, kFigures[f]).size());
      }
    }
    lines.push_back(line);
  }
  const PassRecord& push = run.passes[static_cast<std::size_t>(Pass::kPushLogRead)];
  const PassRecord& users = run.passes[static_cast<std::size_t>(Pass::kUserRead)];
  lines.push_back(fmt::format("summary: {} read, {} with a phone of {} read",
                              Plural(push.stats.read, "push record", "push records"),
                              Plural(users.withPhone, "user", "users"), Plural(users.stats.read, "user", "users")));
  return lines;
}

std::vector<std::string> ClosingLines(const RunSnapshot& run) {
  std::vector<std::string> lines;
  const std::vector<std::string> withoutDocument = run.DaysIn(DayState::kWithoutDocument);
  // Adds no line for an empty list; otherwise every day is spelled out, separated by spaces.
  const auto named = [&lines](std::string_view title, const std::vector<std::string>& days) {
    if (!days.empty()) lines.push_back(fmt::format("{}: {}", title, fmt::join(days, " ")));
  };
  // A dry run ends in this branch, so the lists of failed and unsent days below belong to real
  // writes only.
  if (run.DryRun()) {
    lines.push_back(fmt::format("dry run: {} on {} would be updated, days without a statistics document: {}; "
                                "nothing was written",
                                Plural(run.DocumentsIn(DayState::kPlanned), "document", "documents"),
                                Plural(static_cast<std::int64_t>(run.Count(DayState::kPlanned)), "day", "days"),
                                withoutDocument.size()));
    named("days without a statistics document", withoutDocument);
    for (std::string& line : ChangeLines(run)) lines.push_back(std::move(line));
    return lines;
  }
  const std::vector<std::string> failed = run.DaysIn(DayState::kFailed);
  std::vector<std::string> notSent = run.DaysIn(DayState::kNotSent);
  // Days still pending or in flight at the close have no known result, so they are reported
  // together with those marked as not sent.
  for (const DayState state : {DayState::kPending, DayState::kInFlight}) {
    for (std::string& day : run.DaysIn(state)) notSent.push_back(std::move(day));
  }
  // The days were appended state by state; as text, year-month-day dates sort in time order, so
  // 2025-03-05 left pending moves ahead of 2025-03-07 not sent.
  std::sort(notSent.begin(), notSent.end());
  const PassRecord& push = run.passes[static_cast<std::size_t>(Pass::kPushLogRead)];
  // Days written in part count as updated here too; ChangeLines then names them separately.
  lines.push_back(fmt::format("documents updated: {} on {}, days without a statistics document: {}, days failed: {}, "
                              "days not sent: {}, push records skipped: {}",
                              run.documentsUpdated,
                              Plural(static_cast<std::int64_t>(run.Count(DayState::kWritten) +
                                                               run.Count(DayState::kPartial)),
                                     "day", "days"),
                              withoutDocument.size(), failed.size(), notSent.size(), push.stats.skipped));
  for (std::string& line : ChangeLines(run)) lines.push_back(std::move(line));
  named("days without a statistics document", withoutDocument);
  named("days failed", failed);
  // The causes get a line each, after the list of failed days, since every day has its own.
  for (const DayRecord& day : run.days) {
    if (day.state == DayState::kFailed) lines.push_back(fmt::format("day {} failed: {}", day.ymd, day.cause));
  }
  named("days not sent", notSent);
  return lines;
}

}  // namespace stats
