/*
 * Builds the TunnelOptions for a run. Each resolver loads the configuration, fills the record step
 * by step and hands it to finish_options, which may suspend while a project is chosen. The first
 * failing step ends the resolution, so the order of steps decides which of several mistakes the
 * user hears about. Most failures return as an Error, but a short bearer token ends the process on
 * the spot.
 */
#include "client/settings/tunnel_settings.h"

#include "client/capture/observe_setup.h"
#include "client/config_fallback.h"
#include "client/export/export_writer.h"
#include "client/process_exit.h"
#include "client/project/project_choice.h"
#include "client/project/stdin_line.h"
#include "client/settings/ai_token.h"
#include "client/settings/api_key.h"
#include "client/settings/run_settings.h"
#include "client/ui/message_lines.h"
#include "common/config/config_settings.h"

namespace tevla {

namespace asio = boost::asio;

namespace {

// The capture store and the inspector switches; the request-log writer starts here, before the
// checks that may still end the command.
void apply_observe(TunnelOptions& options, const ObserveOpts& observe, const Config& config) {
  ObserveSetup setup = observe_setup(observe, config);
  // The writer must be given the capture before the next line moves it into the options.
  start_export(observe, setup.capture);
  options.capture = std::move(setup.capture);
  options.inspect = setup.inspect;
  options.inspect_port = setup.inspect_port;
}

// The project choice and the update-check switch: the last steps of both kinds.
asio::awaitable<void> finish_options(TunnelOptions& options, std::optional<std::string> flag_project,
                                     const Config& config, bool skip_update_check_flag) {
  // Set first because choose_project is told whether it may ask. The server and API key are read
  // from options as well, so both resolvers must fill them before calling this.
  options.interactive = stdin_is_terminal();
  const ProjectChoice choice =
      co_await choose_project(std::move(flag_project), config.project, options.server, options.api_key,
                              options.interactive);
  options.project = choice.slug;
  options.project_source = choice.source;
  options.skip_update_check = skip_update_check_from_env(skip_update_check_flag);
}

}  // namespace

asio::awaitable<Result<TunnelOptions>> resolve_http_options(Commands::Http args) {
  const Config config = load_config_or_default();
  TunnelOptions options;
  // The port is settled before apply_observe, so a run without one ends before the request-log
  // writer starts.
  TEVLA_CO_TRY(options.port, http_port(args.port, config));
  apply_observe(options, args.observe, config);
  options.subdomain = choose_subdomain_intent(args.subdomain, config.default_subdomain);
  options.log_requests = log_requests_setting(args.no_log, config);
  options.auto_reconnect = auto_reconnect_setting(config);
  TEVLA_CO_TRY(options.api_key, resolve_api_key(args.api_key, config.api_key, ApiKeyCommand::Http));
  TEVLA_CO_TRY(options.custom_headers, parse_header_options(args.headers));
  options.allowed_ips = std::move(args.allow_ip);
  TEVLA_CO_TRY(const auto basic_auth, resolve_basic_auth(args.basic_auth, config.basic_auth));
  // Having no credentials is not an error; the field then keeps its initial state.
  if (basic_auth) options.basic_auth = protocol::BasicAuthCreds{basic_auth->username, basic_auth->password};
  options.server = std::move(args.server);
  options.qr = args.qr;
  options.ai = false;
  options.token_generated = false;
  // config lives in this coroutine's frame, so the reference passed here stays valid while the
  // project choice is suspended.
  co_await finish_options(options, std::move(args.project), config, args.skip_update_check);
  co_return options;
}

asio::awaitable<Result<TunnelOptions>> resolve_ai_options(Commands::Ai args) {
  const Config config = load_config_or_default();
  TunnelOptions options;
  // Unlike the http port this cannot fail, since a built-in default stands behind it.
  options.port = ai_port(args.port, config);
  apply_observe(options, args.observe, config);
  options.subdomain = choose_subdomain_intent(args.subdomain, config.default_subdomain);
  options.log_requests = log_requests_setting(args.no_log, config);
  options.auto_reconnect = auto_reconnect_setting(config);
  TEVLA_CO_TRY(options.api_key, resolve_api_key(args.api_key, config.api_key, ApiKeyCommand::Ai));
  AiTokenSetting token = ai_token_setting(args.token, config);
  // The length rule covers tokens from the flag and from the configuration alike; generated ones
  // meet it by construction.
  if (!token.generated) {
    if (auto checked = check_ai_token(token.token); !checked.ok()) {
      print_error(checked.error().message());
      // The error line is already out, so the process ends here; a returned Error would be
      // reported a second time.
      exit_process(1);
    }
  }
  options.ai_token = std::move(token.token);
  options.token_generated = token.generated;
  options.server = std::move(args.server);
  options.qr = args.qr;
  options.ai = true;
  co_await finish_options(options, std::move(args.project), config, args.skip_update_check);
  co_return options;
}

TunnelRunHooks tunnel_run_hooks() {
  TunnelRunHooks hooks;
  // The lambda captures nothing and reads the server and key from the options it is handed, so the
  // hooks can outlive the record they were made beside.
  hooks.repick_project = [](const TunnelOptions& options) { return repick_project(options.server, options.api_key); };
  return hooks;
}

}  // namespace tevla
