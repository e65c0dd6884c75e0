// The request-log writer and its start. One writer per run turns each summary that the capture
// store sends into an export_line and writes it to standard output (with --log-json) and then
// to the log file (with --log-file: appended, created when absent, never truncated), each line
// flushed at once. A target that fails is dropped with a hint line; the other goes on.
//
// Threads: the writer blocks in its writes (a full pipe on standard output, a slow disk), so it
// runs on a thread of its own and never on the runtime's workers; forwarding does not wait for
// it. A closed standard output is a write error there, not a signal that ends the process.
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "client/capture/capture_store.h"
#include "client/capture/summary_channel.h"
#include "client/cli.h"

namespace tevla {

// Writes one line per received summary until the channel ends, then flushes the file once more.
// Blocks SIGPIPE on the calling thread. `stdout_fd` is standard output except in tests.
void export_writer(SummaryReceiver receiver, std::optional<std::filesystem::path> log_file, bool log_json,
                   int stdout_fd = STDOUT_FILENO);

// With a store and --log-json or --log-file: installs a channel of 256 summaries as the store's
// export sink and starts the writer on a thread of its own. Otherwise does nothing.
void start_export(const ObserveOpts& observe, const std::shared_ptr<CaptureStore>& capture);

// How long the end of a run waits for its request log (a writer blocked on a full pipe does not
// hold the exit up for longer).
inline constexpr std::chrono::milliseconds kExportDrainLimit{1000};

// Waits, at most `limit`, for the writers that start_export started to write what they were
// sent and end (each ends once its store is gone). A writer still running after that is left to
// the process's end. Awaited when a run is over, so that its last lines are not lost; it does
// not block the runtime.
boost::asio::awaitable<void> wait_for_export_writers(std::chrono::milliseconds limit);

}  // namespace tevla
