#include "shell/gtk/web_session.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "logging/log.hpp"

namespace quorvel::shell::gtk {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::target("shell"); }

// The folder for the app, 0700, and nothing in it readable by anyone else: what an earlier
// version or a looser umask left is tightened too.
bool make_private_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        log().warn("cannot create the web session folder {}: {}; the session is not kept", folder.string(),
                   error ? error.message() : "not a folder");
        return false;
    }
    auto tighten = [](const fs::path& path, bool folder) {
        std::error_code ignored;
        fs::permissions(path, folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace | fs::perm_options::nofollow, ignored);
    };
    tighten(folder, true);
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        auto status = it->symlink_status(error);
        if (error) break;
        if (fs::is_directory(status)) tighten(it->path(), true);
        if (fs::is_regular_file(status)) tighten(it->path(), false);
    }
    return true;
}

// Empty when the saved cookie file reads as a whole SQLite database; otherwise what is wrong.
std::string damage_of(const fs::path& file) {
    sqlite3* db = nullptr;
    std::string damage;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        damage = db ? sqlite3_errmsg(db) : "cannot open it";
    } else {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) {
            damage = sqlite3_errmsg(db);
        } else {
            int step = sqlite3_step(check);
            const auto* text = step == SQLITE_ROW ? sqlite3_column_text(check, 0) : nullptr;
            if (step != SQLITE_ROW) {
                damage = sqlite3_errmsg(db);
            } else if (!text || std::string(reinterpret_cast<const char*>(text)) != "ok") {
                damage = text ? reinterpret_cast<const char*>(text) : "no answer to a check";
            }
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return damage;
}

// WebKit would keep cookies in memory only, without a word, when it cannot read the file; a
// damaged one is moved aside so that a new one is made and the next sign-in is kept again.
void check_cookie_file(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) {
        log().info("no saved web session in {}: starting an empty one", file.parent_path().string());
        return;
    }
    auto damage = damage_of(file);
    if (damage.empty()) return;
    auto aside = fs::path(file).concat(".damaged");
    fs::rename(file, aside, error);
    if (error) fs::remove(file, error);
    log().warn("the saved web session {} is damaged ({}): starting an empty one{}", file.string(), damage,
               error ? "" : "; the damaged file is kept as " + aside.filename().string());
}

void trust_test_certificate(WebKitWebContext* web, const AppContext& context) {
    if (context.test_certificate_host.empty()) return;
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(context.test_certificate_file.c_str(), &error);
    if (!certificate) {
        log().warn("cannot read the test certificate: {}", error ? error->message : "unknown");
        if (error) g_error_free(error);
        return;
    }
    webkit_web_context_allow_tls_certificate_for_host(web, certificate, context.test_certificate_host.c_str());
    g_object_unref(certificate);
}

}  // namespace

WebKitWebContext* open_web_session(const AppContext& context) {
    // WebKit's own processes inherit this and make their files with it: what they write later
    // (new databases, cache entries) is the user's alone as well.
    umask(077);
    auto data = fs::path(g_get_user_data_dir()) / context.identifier;
    auto cache = fs::path(g_get_user_cache_dir()) / context.identifier;
    bool kept = make_private_folder(data);
    make_private_folder(cache);

    WebKitWebsiteDataManager* manager =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr));
    if (kept) {
        auto cookies = data / "cookies.sqlite";
        check_cookie_file(cookies);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    trust_test_certificate(web, context);
    return web;
}

}  // namespace quorvel::shell::gtk
