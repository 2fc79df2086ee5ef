/*
 * Installs a GLib log writer that passes each structured record on to our logger, with the
 * record's domain as target and its level mapped to the nearest spdlog one.
 */
#include "shell/gtk/glib_log.hpp"

#include <glib.h>

#include <string_view>

#include "logging/log.hpp"

namespace quorvel::shell::gtk {
namespace {

// Several bits may be set at once, so the most severe is tested first; what matches nothing
// becomes debug.
spdlog::level::level_enum level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
    if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
    return spdlog::level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        // A negative length marks a nul-terminated string; other fields may be binary and cannot
        // be read as text.
        if (fields[i].length >= 0 || fields[i].value == nullptr) continue;  // only text fields
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    logging::target(domain).log(level_of(flags), "{}", message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace quorvel::shell::gtk
