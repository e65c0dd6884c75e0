// tevla-relay: the relay service. `tevla-relay [--config FILE] [-v]` runs it;
// `tevla-relay add-key ACCOUNT [--config FILE]` adds an API key to the configuration.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/io/standard_descriptors.h"
#include "common/log.h"
#include "relay/api_keys.h"
#include "relay/config.h"
#include "relay/relay_service.h"

namespace {

namespace asio = boost::asio;
using namespace tevla;
using namespace tevla::relay;

constexpr std::string_view kUsage =
    "Usage: tevla-relay [--config FILE] [-v]\n"
    "       tevla-relay add-key ACCOUNT [--config FILE]\n"
    "\n"
    "Runs the tevla relay: QUIC for tunnel clients, HTTP for visitors.\n"
    "  --config FILE   the YAML configuration (default: ~/.tevla/relay.yaml)\n"
    "  -v, --verbose   diagnostic log on standard output (TEVLA_LOG takes precedence)\n"
    "  add-key ACCOUNT prints a new API key for ACCOUNT once and stores its hash\n";

struct Args {
  std::optional<std::string> config;
  std::optional<std::string> add_key_account;
  bool verbose = false;
};

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(2, text.data(), text.size());
}

int usage_error(std::string_view message) {
  say(fmt::format("error: {}\n\n{}", message, kUsage));
  return 2;
}

int fail(const Error& error) {
  say(fmt::format("Error: {}", format_error_report(error)));
  return 1;
}

std::optional<Args> parse_args(int argc, char** argv, int& status) {
  Args args;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config" || arg == "-c") {
      if (i + 1 >= argc) return status = usage_error("--config needs a FILE"), std::nullopt;
      args.config = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      args.config = std::string(arg.substr(9));
    } else if (arg == "-v" || arg == "--verbose") {
      args.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return status = 0, std::nullopt;
    } else if (!arg.empty() && arg.front() == '-') {
      return status = usage_error(fmt::format("unknown option {}", arg)), std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  if (!positional.empty()) {
    if (positional[0] != "add-key") return status = usage_error(fmt::format("unknown command {}", positional[0])), std::nullopt;
    if (positional.size() != 2) return status = usage_error("add-key takes one ACCOUNT"), std::nullopt;
    args.add_key_account = std::string(positional[1]);
  }
  return args;
}

void install_logging(bool verbose) {
  const char* variable = std::getenv("TEVLA_LOG");
  std::string text = variable ? variable : "";
  const bool given = text.find_first_not_of(" \t\r\n") != std::string::npos;
  log::Filter filter = log::Filter::off();
  if (given) {
    filter = log::Filter::parse(text).value_or(log::Filter::off());
  } else if (verbose) {
    filter.allow("tevla_relay", log::Level::Debug);
    filter.allow("tevla_common", log::Level::Debug);
  }
  const char* no_color = std::getenv("NO_COLOR");
  log::install(filter, (no_color == nullptr || *no_color == '\0') && ::isatty(1));
}

// A project slug is part of every public host name and so belongs to one account only: a new
// account gets "default" while no account has it, else the first of "default-2", "default-3", ...
// that is free.
std::string free_project_slug(const RelayConfig& config) {
  auto taken = [&](const std::string& slug) {
    return std::any_of(config.accounts.begin(), config.accounts.end(),
                       [&](const Account& account) { return account.find_project(slug) != nullptr; });
  };
  std::string slug = "default";
  for (unsigned n = 2; taken(slug); ++n) slug = fmt::format("default-{}", n);
  return slug;
}

int add_key(const Args& args) {
  const std::filesystem::path path = args.config ? std::filesystem::path(*args.config) : default_relay_config_path();
  const std::string& name = *args.add_key_account;
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos) {
    return usage_error("ACCOUNT must be a non-empty name on one line");
  }
  RelayConfig config = default_relay_config();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // A file that does not read cleanly is never rewritten: the operator fixes it first.
    auto loaded = load_relay_config(path);
    if (!loaded.ok()) return fail(loaded.error().context("The configuration was left unchanged"));
    config = std::move(loaded).value();
  }
  Account* account = nullptr;
  for (Account& candidate : config.accounts) {
    if (candidate.name == name) account = &candidate;
  }
  if (!account) {
    const std::string slug = free_project_slug(config);
    config.accounts.push_back(Account{name, {{slug, "Default"}}, slug, {}});
    account = &config.accounts.back();
  }
  // The key is shown once and only its hash is kept: with nowhere to show it, store nothing.
  if (const int mode = ::fcntl(STDOUT_FILENO, F_GETFL); mode == -1 || (mode & O_ACCMODE) == O_RDONLY) {
    return fail(Error("The configuration was left unchanged", {"standard output is closed: the key cannot be shown"}));
  }
  const std::string key = generate_api_key();
  account->key_hashes.push_back(hash_api_key(key));
  if (Status saved = save_relay_config(path, config); !saved.ok()) return fail(saved.error());
  std::printf("%s\n", key.c_str());
  if (std::fflush(stdout) != 0) {
    const std::string reason = std::strerror(errno);
    return fail(Error(fmt::format("The key could not be shown; its hash stays in {}", path.string()), {reason}));
  }
  say(fmt::format("Added a key for account `{}` to {}. This is the only time it is shown.", name, path.string()));
  return 0;
}

Result<RelayConfig> load_for_run(const Args& args, std::filesystem::path& path) {
  path = args.config ? std::filesystem::path(*args.config) : default_relay_config_path();
  auto loaded = load_relay_config(path);
  if (loaded.ok() || args.config || loaded.error().kind() != ErrorKind::NotFound) return loaded;
  say(fmt::format("No configuration at {}: using the defaults.", path.string()));
  return default_relay_config();
}

asio::awaitable<void> handle_signals(asio::signal_set& signals, RelayService& service, std::filesystem::path path,
                                     bool from_file) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (number == SIGHUP) {
      if (!from_file) {
        say("SIGHUP: no configuration file to reload");
        continue;
      }
      auto loaded = load_relay_config(path);
      if (!loaded.ok()) {
        say(fmt::format("Reload failed, the configuration in force stays: {}", loaded.error().chain_text()));
        continue;
      }
      for (const std::string& note : service.reload(std::move(loaded).value())) say(fmt::format("Reload: {}", note));
      say(fmt::format("Reloaded {}", path.string()));
      continue;
    }
    say("Shutting down: closing every tunnel");
    // A second signal ends the process at once.
    signals.clear();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    service.shutdown();
    // Every task ends once its connection has closed and lingered, and run() returns; should
    // one hang on, the process ends anyway.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      say("tevla-relay stopped (tasks still running)");
      log::flush();
      std::_Exit(0);
    }).detach();
    co_return;
  }
}

int run(const Args& args) {
  std::filesystem::path path;
  auto config = load_for_run(args, path);
  if (!config.ok()) return fail(config.error());
  const bool from_file = std::filesystem::exists(path);
  if (config->accounts.empty()) {
    say(fmt::format("No account is configured: every client will be refused. Add one with `tevla-relay add-key ACCOUNT{}`.",
                    args.config ? fmt::format(" --config {}", *args.config) : ""));
  }

  // One thread per event loop, each loop with its own sockets. A tunnel's work is a chain of short
  // steps on its connection's strand: with one context shared by a pool the steps bounced between
  // threads, and the scheduler's lock and wake-ups cost more than the work (small requests took
  // 1.5-2x as long with 4 threads). Separate loops share nothing on that path.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned loops = config->event_loops.value_or(cores);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < loops; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(contexts.back()->get_executor());
  }
  asio::io_context& io = *contexts.front();
  auto service = RelayService::start(executors, *config);
  if (!service.ok()) return fail(service.error());
  RelayService& relay = **service;
  const auto quic = relay.quic_endpoint();
  const auto http = relay.http_endpoint();
  // Taken before the ready line: whoever starts the relay may signal it (SIGHUP) at once, and a
  // signal without its handler would end the process.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  say(fmt::format("tevla-relay: QUIC on {}:{}, HTTP on {}:{}, tunnels under {}, {} event loop{}",
                  quic.address().to_string(), quic.port(), http.address().to_string(), http.port(),
                  config->public_domain, loops, loops == 1 ? "" : "s"));

  asio::co_spawn(io, relay.run(), asio::detached);
  asio::co_spawn(io, handle_signals(signals, relay, path, from_file), asio::detached);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loops; ++i) threads.emplace_back([&context = *contexts[i]] { context.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  say("tevla-relay stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  io::reserve_standard_descriptors();
  io::ignore_broken_pipes();
  int status = 0;
  auto args = parse_args(argc, argv, status);
  if (!args) return status;
  install_logging(args->verbose);
  const int result = args->add_key_account ? add_key(*args) : run(*args);
  log::flush();
  return result;
}
