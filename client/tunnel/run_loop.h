// `run_tunnel`: the whole life of one `http` or `ai` tunnel. Resolves the relay address once,
// prints the version header, creates the run's shutdown signal, starts the inspector when one is
// wanted, then runs sessions one after another on the main strand and acts on each SessionEnd:
// return, back off and reconnect, re-pick the project, offer a required update, or end the
// process with a status of its own.
//
// What later parts of the program provide is reached through `TunnelRunHooks`, so that tests
// (and the dispatch) can plug in the project re-pick, the inspector server, the self-update, the
// back-off's sleep, standard input and the shutdown signal. Every hook has a working default.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/project/project_choice.h"
#include "client/project/stdin_line.h"
#include "client/shutdown.h"
#include "client/tunnel/options.h"
#include "client/tunnel/session_env.h"
#include "client/update/self_update.h"
#include "common/error.h"

namespace tevla {

struct TunnelRunHooks {
  // Lists the projects and lets the user choose (one project is taken without asking), remembers
  // the choice; none when nothing was chosen. Unset: a re-pick is never possible.
  std::function<boost::asio::awaitable<std::optional<ProjectChoice>>(const TunnelOptions&)> repick_project;
  // Serves the inspector on the bound listener until the shutdown signal; spawns and returns at
  // once. Unset: no inspector is started.
  std::function<void(boost::asio::ip::tcp::acceptor, std::shared_ptr<CaptureStore>, std::uint16_t local_port,
                     ShutdownSignal)>
      serve_inspector;
  // Unset: tevla::self_update_outcome.
  std::function<boost::asio::awaitable<Result<UpdateOutcome>>()> self_update;
  // The back-off's wait: true when the shutdown came first. Unset: sleep_or_shutdown.
  std::function<boost::asio::awaitable<bool>(ShutdownSignal, std::chrono::seconds)> backoff_sleep;
  // One line of standard input (none at its end or on a failure) and whether it is a terminal.
  // Unset: stdin.
  std::function<boost::asio::awaitable<StdinLine>()> read_line;
  std::function<bool()> stdin_is_terminal;
  // Unset: spawn_shutdown_listener on the task executor.
  std::optional<ShutdownSignal> shutdown;
  SessionEnv session;  // task executor unset: the program's worker pool, else this coroutine's
};

// The answer to "Update now? [Y/n]": no at end of input; an empty (trimmed) line, "y" or "yes"
// in any case are yes.
bool parse_yes_no(std::size_t bytes_read, std::string_view line);

enum class BackoffOutcome { Retry, Cancelled, LimitReached };

// Counts the attempt (reset to 1 after a session online for 60 s or more), prints the wait line
// and waits; the limit line is printed here too, the process is ended by the caller.
boost::asio::awaitable<BackoffOutcome> reconnect_backoff(std::optional<std::chrono::steady_clock::duration> last_online,
                                                         std::uint32_t& attempts, std::uint32_t max_attempts,
                                                         ShutdownSignal shutdown, const TunnelRunHooks& hooks);

// How a run ended: returned normally, or with a status the process is to end with.
struct TunnelRunEnd {
  std::optional<int> exit_status;
};

// The run itself; the only error is the relay address's resolution, before anything is printed.
boost::asio::awaitable<Result<TunnelRunEnd>> run_tunnel_to_end(TunnelOptions options, TunnelRunHooks hooks);

// The run as the dispatch awaits it: an ending with a status of its own ends the process here.
boost::asio::awaitable<Status> run_tunnel(TunnelOptions options, TunnelRunHooks hooks = {});

}  // namespace tevla
