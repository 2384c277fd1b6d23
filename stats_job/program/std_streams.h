// The standard streams of a process that a scheduler starts and whose log reader may go
// away: the job must neither die of its log nor write its log where it does not belong.
#pragma once

namespace stats {

// Opens /dev/null on every standard descriptor (0, 1, 2) that is closed, so that no file
// or store connection the process opens later gets one of those numbers and receives log
// lines; and ignores SIGPIPE, so that a log reader that went away (a closed pipe) costs the
// log lines, not the run. Call first thing in main, before anything opens a descriptor.
void SecureStandardStreams();

}  // namespace stats
