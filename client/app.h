// The program's start: the runtime, the asynchronous main body and the exit status.
//
// The runtime is one io_context run by one worker thread (blocking work has threads of its
// own). main_async runs on a strand of it (the "main strand": dispatch, run loop and sessions, one
// after another); tasks that other flows spawn run beside it on the pool (pool_executor() in
// client/runtime.h). The
// main thread waits for main_async.
//
// Exit statuses: 0 when main_async succeeds; 1 when it returns an error, printed as "Error: "
// and the report of common/error.h on standard error; 2 for usage errors and 0 for help and
// version (the command line ends the process itself); 101 when the runtime or the log writer
// cannot be set up. A flow that has already told the user and must end the process with a
// status of its own (1, or 130 for a cancelled sign-in) calls exit_process(status) from
// client/process_exit.h: it flushes stdout, stderr and the diagnostic log and ends the process
// at once, without stopping the runtime or unwinding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/process_exit.h"
#include "common/error.h"

namespace tevla {

// Parses the command line, sets up logging and runs exactly one command.
boost::asio::awaitable<Status> main_async(int argc, char** argv);

// Builds the runtime, runs main_async to completion and returns the process exit status.
int run_program(int argc, char** argv);

}  // namespace tevla
