/*
 * Builds the server's Options from its command line. parse_options fills in defaults, then walks
 * the arguments from left to right and overwrites them, so the last of a repeated option wins. The
 * first bad argument ends the walk with an error text, which main prints together with usage().
 */
#include "options.hpp"

#include <charconv>

namespace quorvel::devserver {

namespace {

// `name` serves just the error text. The number must fill the whole text: "80x" stops early, "-1"
// and "" do not parse as unsigned, and a number too big for unsigned long sets `ec`; all end in
// the same message.
Result<unsigned long> parse_number(const std::string& name, const std::string& text, unsigned long max) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return fail(name + " needs a whole number up to " + std::to_string(max) + ", got '" + text + "'");
    }
    return value;
}

}  // namespace

std::string usage() {
    // Starting from a std::string makes each + a string concatenation; two plain literals or char
    // pointers could not be added.
    return std::string(
               "usage: quorvel-devserver [options]\n"
               "  --port N          port on localhost (default 3000; 0 picks a free one)\n"
               "  --token T         bearer token /ws accepts (default ") +
           kDefaultSttToken +
           ")\n"
           "  --anon-key K      bearer key analyze-chunk accepts (default " +
           kDefaultAnonKey +
           ")\n"
           "  --internal-key K  x-internal-key analyze-chunk accepts (default " +
           kDefaultInternalKey +
           ")\n"
           "  --page-dir D      folder of the development page (default: the source tree's)\n"
           "  --model-dir D     PocketSphinx model folder holding en-us/, en-us.lm.bin and\n"
           "                    cmudict-en-us.dict (default: Debian's pocketsphinx-en-us)\n"
           "  --threads N       network threads (default: one per core, at least two)\n"
           "  --autostart ID    the page starts a capture with interview ID on load and reports\n"
           "                    the events it shows to /dev/page-events (tests, demos)\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    // Set before the loop so that --page-dir and --model-dir can replace them.
    options.page_dir = QUORVEL_DEV_PAGE_DIR;
    options.model = default_model_paths();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            // Takes no value, and parsing goes on: an error in a later argument is still reported
            // instead of the help.
            options.help = true;
            continue;
        }
        // Tested before the name is looked up, so a last argument may be either unknown or short
        // of its value, and the message covers both.
        if (i + 1 >= args.size()) return fail("unknown option or missing value: " + name);
        // Steps over the value, so the loop's own ++i lands on the next option. The value is taken
        // whatever it looks like, which lets "--autostart -5" work.
        const std::string& value = args[++i];
        if (name == "--port") {
            auto port = parse_number(name, value, 65535);
            if (!port) return fail(port.error());
            // The limit of 65535 above makes this narrowing lossless.
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--threads") {
            // 0 is accepted and means the same as leaving the option out: main then picks the
            // count.
            auto threads = parse_number(name, value, 64);
            if (!threads) return fail(threads.error());
            options.threads = static_cast<unsigned>(*threads);
        } else if (name == "--token" || name == "--anon-key" || name == "--internal-key") {
            if (value.empty()) return fail(name + " must not be empty");
            (name == "--token"      ? options.stt_token
             : name == "--anon-key" ? options.anon_key
                                    : options.internal_key) = value;
        } else if (name == "--autostart") {
            std::int64_t id = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
            if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) {
                return fail("--autostart needs a signed 64-bit interview id, got '" + value + "'");
            }
            // The optional tells "not given" from an id of 0, which is a valid value here.
            options.autostart = id;
        } else if (name == "--page-dir") {
            options.page_dir = value;
        } else if (name == "--model-dir") {
            // Replaces all three paths together, so the model's parts come from one folder.
            options.model = {value + "/en-us", value + "/en-us.lm.bin", value + "/cmudict-en-us.dict"};
        } else {
            return fail("unknown option: " + name);
        }
    }
    return options;
}

}  // namespace quorvel::devserver
