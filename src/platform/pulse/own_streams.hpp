#pragma once
// Which playback streams on the sound server are this program's own, told by the properties a
// stream's client gives the server.

#include <string>

namespace quorvel::platform::pulse {

// What a playback stream says about the process that plays it.
struct StreamOwner {
    std::string process_id;        // application.process.id
    std::string process_binary;    // application.process.binary
    std::string application_name;  // application.name
};

class OwnProcess {
public:
    OwnProcess(std::string process_id, std::string application_name)
        : process_id_(std::move(process_id)), application_name_(std::move(application_name)) {}
    // This process: its pid and the name GLib (and with it the web engine) gives the program.
    static OwnProcess current();
    // A process that owns nothing: every stream is someone else's.
    static OwnProcess nobody() { return {"", ""}; }

    bool owns(const StreamOwner& owner) const;

private:
    std::string process_id_;
    std::string application_name_;
};

}  // namespace quorvel::platform::pulse
