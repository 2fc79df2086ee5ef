/*
 * Opens the log file before anything else, so a failed open is returned as the plugin's failure
 * and the sinks are replaced as a pair only when both exist, standard output first.
 */
#include "shell/log_plugin.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include "logging/log.hpp"
#include "logging/log_file.hpp"

namespace quorvel::shell {

Plugin log_plugin() {
    return {"log", [](const PluginEnv& env) -> Result<void> {
                auto file = logging::open_log_file(env.log_folder, env.context.package.display_name + ".log");
                if (!file) return file.failure();
                auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
                out->set_formatter(logging::make_line_formatter());
                logging::set_sinks({out, file.value()});
                return {};
            }};
}

}  // namespace quorvel::shell
