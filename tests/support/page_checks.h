// Checks of the report's page as people see it, shared by the tests that open pages the job
// and stats_page wrote in headless Chromium.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/headless_browser.h"

extern char** environ;

namespace testing_support {

using nlohmann::json;

// What a test reads of a page's DOM.
inline constexpr char kProbe[] = R"JS((() => {
  const all = (selector) => Array.from(document.querySelectorAll(selector));
  const kind = (e) => e.closest('svg').dataset.kind;
  const status = document.getElementById('exit-status');
  return {
    embedded: JSON.parse(document.getElementById('report').textContent),
    exitStatus: status.dataset.status,
    exitText: status.textContent,
    kinds: all('svg.chart').map((s) => s.dataset.kind),
    bars: all('svg.chart rect.bar').map((b) => ({kind: kind(b), series: b.dataset.series, day: b.dataset.day,
                                                value: Number(b.dataset.value), height: b.getBBox().height})),
    points: all('svg.chart circle.point').map((p) => ({kind: kind(p), day: p.dataset.day,
                                                       value: Number(p.dataset.value)})),
    marks: all('svg.chart g.mark').map((m) => ({kind: kind(m), day: m.dataset.day, status: m.dataset.status})),
    lists: all('#day-lists li').map((l) => ({status: l.dataset.status, count: Number(l.dataset.count || 0),
                                             text: l.textContent})),
    rows: all('table.figures tbody tr').map((r) => ({day: r.dataset.day, status: r.dataset.status})),
    runs: all('.run').map((r) => r.dataset.status),
    written: Number((document.querySelector('#totals [data-written]') || {dataset: {}}).dataset.written),
    pageWidth: document.documentElement.scrollWidth,
    // How far the per-day table reaches past its box: it scrolls sideways only on a narrow screen.
    figuresOverflow: (() => { const s = document.querySelector('#figures .scroll');
                              return s ? s.scrollWidth - s.clientWidth : 0; })(),
  };
})())JS";

// The series a page draws as bars, keyed as the report's figures.
inline const std::vector<std::string> kSeries = {"push_count", "no_phone_users", "phone"};
inline const std::vector<std::string> kKinds = {"Ztn", "Ztt"};
// The report's lists of days other than the written ones; the page marks each day by the
// list's name without "days_".
// A phone's screen and a wide monitor.
inline constexpr int kWidths[] = {390, 1280, 1600};

inline std::string UrlOf(const std::string& path) {
  return "file://" + std::filesystem::absolute(path).lexically_normal().string();
}

// Opens the page at both widths: it asks for nothing but itself, logs no error, does not
// overflow a phone's screen, and its screenshot has the width asked for and is not blank
// (with figures, the bars' three colours are on it). Returns what the probe read at the
// wide one; nothing when the browser failed.
inline std::optional<json> VisitPage(HeadlessBrowser& browser, const std::string& path, bool withFigures) {
  json probe;
  for (const int width : kWidths) {
    SCOPED_TRACE(width);
    const std::optional<PageVisit> visit = browser.Visit(UrlOf(path), width, 900, kProbe);
    if (!visit) {
      ADD_FAILURE() << browser.Error();
      return std::nullopt;
    }
    EXPECT_EQ(visit->requests, std::vector<std::string>{UrlOf(path)}) << "the page asked for something else";
    EXPECT_TRUE(visit->errors.empty()) << json(visit->errors).dump(2);
    EXPECT_LE(visit->probe["pageWidth"].get<int>(), width) << "the page is wider than the screen";
    if (width >= 1280) {
      EXPECT_LE(visit->probe["figuresOverflow"].get<int>(), 0) << "the per-day table scrolls sideways";
    }
    const std::optional<testing_support::Image> shot = testing_support::DecodePng(visit->png);
    if (!shot) {
      ADD_FAILURE() << "the screenshot is no PNG";
      return std::nullopt;
    }
    EXPECT_EQ(shot->width, width) << "the page is wider than the screen";
    EXPECT_GE(shot->height, 900);
    // One pass over the pixels with no allocation: the tests' code is built unoptimized,
    // and a screenshot has millions of them.
    constexpr std::array<std::array<std::uint8_t, 3>, 3> kBarColours{{{0x00, 0x72, 0xb2}, {0xe6, 0x9f, 0x00},
                                                                      {0xcc, 0x79, 0xa7}}};
    std::size_t inked = 0;
    std::array<bool, kBarColours.size()> seen{};
    const std::uint8_t* rgb = shot->rgb.data();
    for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3) {
      if (rgb[i] == 255 && rgb[i + 1] == 255 && rgb[i + 2] == 255) continue;
      ++inked;
      for (std::size_t c = 0; c < kBarColours.size(); ++c) {
        seen[c] |= rgb[i] == kBarColours[c][0] && rgb[i + 1] == kBarColours[c][1] && rgb[i + 2] == kBarColours[c][2];
      }
    }
    EXPECT_GT(inked * 50, shot->rgb.size() / 3) << "under 2% of the screenshot is not white";
    for (std::size_t c = 0; withFigures && c < kBarColours.size(); ++c) {
      const auto& colour = kBarColours[c];
      EXPECT_TRUE(seen[c]) << "a bar colour is missing from the screenshot: " << int(colour[0]) << ","
                           << int(colour[1]) << "," << int(colour[2]);
    }
    probe = visit->probe;
  }
  return probe;
}

// The bars of one kind: a bar per day and figure with the report's value and a height in
// proportion to it, the phone count filled only where the day was written.
inline void ExpectBarsShowTheFigures(const json& page, const json& report, const std::string& kind,
                                     const std::set<std::string>& written) {
  for (const std::string& series : kSeries) {
    json want = json::array(), got = json::array(), bars = json::array();
    for (const json& day : report["days"]) want.push_back({day["ymd"], day[kind][series]});
    for (const json& bar : page["bars"]) {
      if (bar["kind"] != kind || !bar["series"].get<std::string>().starts_with(series)) continue;
      got.push_back({bar["day"], bar["value"]});
      bars.push_back(bar);
      if (series == "phone") {
        EXPECT_EQ(bar["series"] == "phone", written.contains(bar["day"])) << "filled only where written: " << bar;
      }
    }
    EXPECT_EQ(got, want) << series;
    // Heights in proportion to the values, taken from the tallest bar (heights are
    // written to a hundredth of a unit).
    const auto tallest = std::max_element(bars.begin(), bars.end(), [](const json& a, const json& b) {
      return a["value"].get<double>() < b["value"].get<double>();
    });
    if (tallest == bars.end() || (*tallest)["value"] == 0) continue;
    const double scale = (*tallest)["height"].get<double>() / (*tallest)["value"].get<double>();
    EXPECT_GT(scale, 0);
    for (const json& bar : bars) {
      EXPECT_NEAR(bar["height"].get<double>(), scale * bar["value"].get<double>(), 0.02) << bar;
    }
  }
}

// The page of one run shows its report: the exit status, a bar per day, kind and figure with
// the report's value and a height in proportion to it (the phone count filled only where
// the day was written), a rate point per day that has one, each day's state as its mark in
// both charts, in the lists and in the table, and the days written in the totals.
inline void ExpectPageShowsReport(const json& page, const json& report) {
  EXPECT_EQ(page["embedded"], report) << "the page embeds the report it was drawn from";
  const json& exit = report["exit"]["status"];
  EXPECT_EQ(page["exitStatus"], exit.is_null() ? "" : std::to_string(exit.get<int>()));
  if (!exit.is_null()) {
    EXPECT_NE(page["exitText"].get<std::string>().find(report["exit"]["ending"].get<std::string>()), std::string::npos)
        << page["exitText"];
  }
  EXPECT_EQ(page["runs"].size(), 1u);

  // Each day's mark as the report's state gives it: none for a day written in full.
  std::map<std::string, std::string> marked;
  std::set<std::string> written;
  const bool dryRun = report["settings"].is_object() && report["settings"]["options"]["dry-run"] == true;
  for (const json& day : report.value("day_states", json::array())) {
    const std::string state = day["state"];
    if (state == "written" || state == "partial" || (dryRun && state == "planned")) written.insert(day["ymd"]);
    if (state == "written" && day["partial"] == true) {
      marked[day["ymd"]] = "partial";  // a report from before the partial state
    } else if (state != "written") {
      marked[day["ymd"]] = state;
    }
  }
  const std::size_t days = report.value("day_states", json::array()).size();
  EXPECT_EQ(page["kinds"], days == 0 ? json::array() : json(kKinds));
  for (const std::string& kind : days == 0 ? std::vector<std::string>{} : kKinds) {
    SCOPED_TRACE(kind);
    ExpectBarsShowTheFigures(page, report, kind, written);
    json wantPoints = json::array(), gotPoints = json::array();
    for (const json& day : report["days"]) {
      if (day[kind]["no_phone_users"] == 0) continue;
      wantPoints.push_back({day["ymd"], day[kind]["phone"].get<double>() / day[kind]["no_phone_users"].get<double>()});
    }
    for (const json& point : page["points"]) {
      if (point["kind"] == kind) gotPoints.push_back({point["day"], point["value"]});
    }
    EXPECT_EQ(gotPoints, wantPoints);

    std::map<std::string, std::string> gotMarks;
    for (const json& mark : page["marks"]) {
      if (mark["kind"] == kind) gotMarks[mark["day"]] = mark["status"];
    }
    EXPECT_EQ(gotMarks, marked);
  }
  std::map<std::string, std::size_t> perMark;
  for (const auto& [day, mark] : marked) ++perMark[mark];
  for (const json& item : page["lists"]) {
    if (item["status"] == "none") continue;
    EXPECT_EQ(item["count"].get<std::size_t>(), perMark[item["status"]]) << item;
    perMark.erase(item["status"]);
  }
  EXPECT_TRUE(perMark.empty()) << "marks not listed: " << json(perMark);
  EXPECT_EQ(page["rows"].size(), days);
  for (const json& row : page["rows"]) {
    const auto mark = marked.find(row["day"]);
    EXPECT_EQ(row["status"], mark == marked.end() ? "written" : mark->second) << row;
  }
  if (days > 0) {
    std::size_t inFull = 0;
    for (const json& day : report["day_states"]) inFull += day["state"] == "written";
    EXPECT_EQ(page["written"], inFull) << "the totals count the days written";
  }
}

// Runs stats_page with args; its exit status and what it printed.
inline std::pair<int, std::string> RunStatsPage(const std::vector<std::string>& args) {
  const std::string output = testing::TempDir() + "/stats-page-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> all = {STATS_PAGE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, STATS_PAGE_PATH, &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

}  // namespace testing_support
