// Ending quietly when the reader of standard output goes away, as Unix tools
// do (`orvelin-monitor watch NAME | head -1`).
//
// SIGPIPE itself stays ignored, so that no socket of the runtime or of the
// metrics endpoint can end the program. Instead, when standard output is a
// pipe, a thread of its own waits for the pipe's reader to close it and then
// calls on_gone (which asks the program to stop, as Ctrl-C does). The program
// winds down as usual, and ExitIfStdoutReaderGone() then ends it the way a
// closed pipe ends a Unix tool: killed by SIGPIPE, which the shell does not
// report.
#pragma once

namespace orvelin::tools {

// Starts the watch; does nothing unless standard output is a pipe (or on Windows).
// on_gone must be safe to call from any thread.
void WatchStdoutReader(void (*on_gone)());

// Whether the reader of standard output went away.
bool StdoutReaderGone();

// Flushes standard output, and ends the process by SIGPIPE when its reader went away.
void ExitIfStdoutReaderGone();

}  // namespace orvelin::tools
