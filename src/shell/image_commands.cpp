// Images the page makes from pixels, encoded bytes or a file, kept as resources of its page
// until it closes them.

#include <array>

#include "shell/command_args.hpp"
#include "shell/core_commands.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

// Resolves the "rid" argument to a kept image. An unknown id and an id that belongs to another
// kind of resource, such as a menu or a tray, get the same error. The pointer leads into
// s.resources, so use it before anything changes that map.
Result<const Image*> image_of(CoreState& s, const json& args) {
    auto rid = args::id(args, "rid");
    if (!rid) return rid.failure();
    auto found = s.resources.find(rid.value());
    const auto* image = found == s.resources.end() ? nullptr : std::get_if<Image>(&found->second);
    if (!image) return fail("resource id " + std::to_string(rid.value()) + " is invalid");
    return image;
}

}  // namespace

// Counts the images already kept and adds up their pixel bytes on each call, so there is no
// separate total to keep in step when one is closed. Menus and trays in the same map do not count.
// A refusal leaves the map and the next id untouched.
Result<json> keep_image(CoreState& s, Image image) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& [rid, resource] : s.resources) {
        if (const auto* kept = std::get_if<Image>(&resource)) {
            ++count;
            bytes += kept->rgba.size();
        }
    }
    if (count >= kMaxImages) {
        return fail("too many images (at most " + std::to_string(kMaxImages) + "): close the ones no longer used");
    }
    // Compares with the room left instead of adding the sizes up, so a huge image cannot overflow
    // the sum. The unsigned subtraction needs the kept total to stay within the limit, so images
    // should enter the map through this check.
    if (image.rgba.size() > kMaxImageBytes - bytes) {
        return fail("the images would take more than " + std::to_string(kMaxImageBytes / (1024 * 1024)) +
                    " MiB: close the ones no longer used");
    }
    // Closing an image does not hand its id back, so a stale id does not come to mean a newer
    // image.
    auto rid = s.next_resource++;
    s.resources[rid] = std::move(image);
    return json(rid);
}

// The JSON type picks the source: an integer is a resource id, a string is a path, and anything
// else must read as encoded bytes.
Result<Image> image_argument(CoreState& s, const json& value) {
    if (value.is_number_integer()) {
        // Ids start at 1, so a negative number finds nothing.
        auto found = s.resources.find(value.is_number_unsigned() ? value.get<std::uint64_t>() : 0);
        const auto* image = found == s.resources.end() ? nullptr : std::get_if<Image>(&found->second);
        if (!image) return fail("resource id " + value.dump() + " is invalid");
        // Returns a copy, so the result outlives the closing of the resource.
        return *image;
    }
    if (value.is_string()) return s.host.read_image(value.get<std::string>());
    auto bytes = args::bytes_value(&value, "icon");
    if (!bytes) return fail("invalid image: expected a resource id, a path or bytes");
    return s.host.decode_image(bytes.value());
}

namespace {

// The size is written out: a new command must raise it, and one left too high would add blank
// entries at the end.
constexpr std::array<CoreCommand, 6> kImage = {{
    {"core:image:new",
     [](CoreState& s, const json& args) -> Result<json> {
         auto rgba = args::bytes(args, "rgba");
         if (!rgba) return rgba.failure();
         auto width = args::dimension(args, "width");
         if (!width) return width.failure();
         auto height = args::dimension(args, "height");
         if (!height) return height.failure();
         // Widened before multiplying, so the product is not cut to a narrower type. A 2 x 3
         // picture needs exactly 24 bytes.
         if (rgba.value().size() != static_cast<std::size_t>(width.value()) * height.value() * 4) {
             return fail("the pixels are not width x height RGBA");
         }
         return keep_image(s, Image{width.value(), height.value(), std::move(rgba.value())});
     }},
    {"core:image:from_bytes",
     [](CoreState& s, const json& args) -> Result<json> {
         auto bytes = args::bytes(args, "bytes");
         if (!bytes) return bytes.failure();
         auto image = s.host.decode_image(bytes.value());
         if (!image) return image.failure();
         return keep_image(s, std::move(image.value()));
     }},
    {"core:image:from_path",
     [](CoreState& s, const json& args) -> Result<json> {
         auto path = args::text(args, "path");
         if (!path) return path.failure();
         auto image = s.host.read_image(path.value());
         if (!image) return image.failure();
         return keep_image(s, std::move(image.value()));
     }},
    {"core:image:rgba",
     [](CoreState& s, const json& args) -> Result<json> {
         auto image = image_of(s, args);
         if (!image) return image.failure();
         // Each byte becomes a number in the answer's text; a large picture would hold the
         // main thread and the page for seconds.
         if (image.value()->rgba.size() > kMaxReadBackBytes) {
             return fail("the image is too large to read back (at most " + std::to_string(kMaxReadBackBytes) +
                         " bytes of pixels)");
         }
         return json(image.value()->rgba);
     }},
    {"core:image:size",
     [](CoreState& s, const json& args) -> Result<json> {
         auto image = image_of(s, args);
         if (!image) return image.failure();
         return json{{"height", image.value()->height}, {"width", image.value()->width}};
     }},
    {"core:resources:close",
     [](CoreState& s, const json& args) -> Result<json> {
         auto rid = args::id(args, "rid");
         if (!rid) return rid.failure();
         auto found = s.resources.find(rid.value());
         // Closing the same id twice ends here the second time.
         if (found == s.resources.end()) return fail("resource id " + std::to_string(rid.value()) + " is invalid");
         // Copied out because the erase destroys the entry, while its kind and the tray's key are
         // still needed. The cleanup below then runs with the entry already gone from the map.
         auto resource = found->second;
         s.resources.erase(found);
         if (std::holds_alternative<MenuRef>(resource)) collect_menus(s);
         if (const auto* tray = std::get_if<TrayRef>(&resource)) close_tray(s, tray->key);
         return json(nullptr);
     }},
}};

}  // namespace

// The span views a table that lasts as long as the program, so callers may keep it.
std::span<const CoreCommand> image_commands() { return kImage; }

}  // namespace quorvel::shell
