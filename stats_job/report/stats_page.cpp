// stats_page: the page of saved reports of stats_job, drawn without a store, so that the
// reports of a backfill run in pieces become one page.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/core/atomic_file.h"
#include "stats_job/core/ending.h"
#include "stats_job/report/report_page.h"
#include "stats_job/version.h"

namespace {

constexpr std::string_view kUsage = "usage: stats_page --out PAGE.html REPORT.json...\n";

// The raw string opens with a line break, which leaves a blank line after the usage line when
// --help prints both.
constexpr std::string_view kHelp = R"(
Draws one or several reports that stats_job --report wrote as one self-contained HTML
page (as stats_job --report-page draws its own run): the runs, a chart per push kind over
every day from the first report's first day to the last one's, the days not written, the
records read and every day's figures. A day that several reports hold is drawn from the
latest run that wrote it. The page is replaced atomically.

Exit status: 0 the page is written; 1 a report could not be read or is not a report, or
the page could not be written; 2 usage error.
)";

// Returns the exit status, so that main can print the error and end in one return statement.
int Usage(std::string_view error) {
  std::cerr << "stats_page: " << error << "\n" << kUsage;
  return stats::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::vector<std::string> files;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // After "--" even a name that starts with a dash is a report: "-- -a.json" reads -a.json.
    if (optionsEnd || !arg.starts_with("-")) {
      files.emplace_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kHelp;
      return stats::kExitOk;
    } else if (arg == "--version") {
      std::cout << "stats_page " << stats::kVersion << "\n";
      return stats::kExitOk;
    } else if (arg == "--out" && i + 1 < argc) {
      // Takes the next argument whatever it looks like; when --out is given twice, the last one
      // counts.
      out = argv[++i];
    } else if (arg.starts_with("--out=")) {
      out = arg.substr(6);
    } else {
      return Usage(arg == "--out" ? "--out needs a FILE" : "unknown option " + std::string(arg));
    }
  }
  if (out.empty()) return Usage("--out PAGE.html is missing");
  if (files.empty()) return Usage("no report given");
  std::error_code error;
  for (const std::string& file : files) {
    // Compares the files, not the spelling, so r.json and ./r.json match. A path that does not
    // exist gives false: a new page passes, and a missing report is named by the read below.
    if (std::filesystem::equivalent(file, out, error)) return Usage("--out " + out + " is one of the reports");
  }
  if (stats::Status s = stats::CheckReplaceable(out, stats::IsReportPage, "a report page of stats_job"); !s.ok()) {
    return Usage("--out " + s.message());
  }

  std::vector<std::string> texts;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    // Copied before anything else runs, since later library calls may change errno.
    const int openError = errno;
    std::ostringstream text;
    // Inserting a buffer that yields no character sets the fail bit, so an empty file is refused
    // here, as is a folder that opened but cannot be read.
    if (!in || !(text << in.rdbuf())) {
      std::error_code kind;
      const std::string cause = !in ? std::strerror(openError)
                                : std::filesystem::is_directory(file, kind) ? "it is a folder"
                                                                            : "it holds nothing";
      std::cerr << "stats_page: " << file << ": cannot be read: " << cause << "\n";
      return stats::kExitFailed;
    }
    texts.push_back(text.str());
  }
  // The entries are views into texts and files, so both vectors must be filled by now and stay
  // unchanged until the page is written.
  std::vector<stats::ReportText> reports;
  for (std::size_t i = 0; i < files.size(); ++i) reports.push_back({texts[i], files[i]});
  if (stats::Status s = stats::WriteReportPage(out, reports); !s.ok()) {
    std::cerr << "stats_page: " << s.message() << "\n";
    return stats::kExitFailed;
  }
  return stats::kExitOk;
}
