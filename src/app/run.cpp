/*
 * Wires the capture backends, the runtime, the startup hook and the command dispatcher into a
 * shell builder, builds the application context on a separate thread, and hands both to the shell.
 * A failed thread, context or shell run ends the process through fatal.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/capture_backends.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "platform/thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/log_plugin.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

}  // namespace

void run() { run_with(capture_deps(), nullptr); }

void run_with(audio::CaptureDeps deps, const std::function<void(shell::AppContext&)>& adjust_context) {
    // Detached tasks may outlive the event loop; the process does not wait for them, so the run
    // time is never torn down.
    deps.runtime = new runtime::Runtime();

    shell::Builder builder;
    builder.plugin(shell::log_plugin());
    builder.setup([hosts = deps.audio_hosts](platform::AppHandlePtr) { return startup_hook(hosts); });
    // The dispatcher gets its own copy of deps, so deps.runtime has to be set before this line.
    builder.dispatcher(CommandDispatcher(deps));

    std::optional<Result<shell::AppContext>> built;
    auto thread = platform::run_on_thread_with_stack(kContextThreadStack, [&] {
        try {
            built.emplace(shell::build_app_context());
        } catch (const std::exception& e) {
            // The exception's text is stored as a failed Result, so the calling thread can report
            // it.
            built.emplace(fail(e.what()));
        }
    });
    if (!thread) fatal(thread.error());
    if (!built || !*built) {
        fatal("the generated application context failed during creation: " + (built ? built->error() : ""));
    }
    shell::AppContext context = std::move(built->value());
    // run passes nullptr, which makes an empty function, and the context then goes on unchanged.
    if (adjust_context) adjust_context(context);

    if (auto ran = shell::run(std::move(builder), std::move(context)); !ran) {
        fatal("error while running the application: " + ran.error());
    }
}

}  // namespace quorvel::app
