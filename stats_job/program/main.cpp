// stats_job: the daily phone-binding counts per push kind; see --help.
#include "stats_job/program/run.h"

namespace {
// The day table of the run. Global on purpose: the table's life is the process's. It is
// made empty when the program is loaded, before main runs, and the run fills it; its records
// live until the process exits. Tests build tables of their own.
stats::DayTable All;
}  // namespace

int main(int argc, char** argv) { return stats::Main(argc, argv, All); }
