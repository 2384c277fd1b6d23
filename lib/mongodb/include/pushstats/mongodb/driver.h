// The driver, process-wide: its initialisation, its log and its counters.
#pragma once

namespace pushstats::mongodb {

// The driver wants mongoc_init once per process before anything else. Called on first
// use by everything here that needs the driver; it also installs the driver log (below).
void EnsureDriverInitialised();

// Removes this process's driver counters (the shared-memory segment "/mongoc-<pid>"; the
// driver, 1.23, makes one when its library is loaded unless MONGOC_DISABLE_SHM is set). The
// driver removes it itself only at a normal exit, so a process that ends with _exit calls
// this first: a segment left behind makes a later process that gets the same pid log
// "Falling back to malloc for counters." at start. Only a system call: safe from any
// thread, also while others use the driver. Nothing happens when there is no segment.
void DropDriverCounters();

// Routes the driver's own log messages (errors, criticals and warnings) into the process
// logger as "<domain>: <message>"; its informational and debugging lines are dropped. The
// library does so itself on its first use of the driver, so that the driver never writes
// to standard output; a program calls this again after it has set a handler of its own
// (mongoc_log_set_handler) that it no longer wants. The process logger counts a line
// repeated instead of writing it again (common/log.h).
void InstallDriverLog();

}  // namespace pushstats::mongodb
