// Ending the process at once with a given status, for flows that have already told the user
// (a "✗" line) and must not return through the dispatch: standard output, standard error and
// the diagnostic log are flushed, then the process ends without unwinding or stopping the
// runtime. Callable from any thread, including from inside a coroutine on the runtime.
#pragma once

namespace tevla {

[[noreturn]] void exit_process(int status);

}  // namespace tevla
