// stats_job: the daily phone-binding counts per push kind; see --help.
#include "stats_job/program/run.h"

namespace {
// The day table of the run, made empty when the program is loaded.
stats::DayTable All;
}  // namespace

int main(int argc, char** argv) { return stats::Main(argc, argv, All); }
