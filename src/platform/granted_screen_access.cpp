/*
 * Supplies a screen-access object that answers yes to both the check and the request, without
 * asking anything.
 */
#include "platform/system_audio.hpp"

namespace quorvel::platform {
namespace {

class GrantedAccess final : public ScreenCaptureAccess {
public:
    bool preflight() override { return true; }
    bool request() override { return true; }
};

}  // namespace

ScreenCaptureAccessPtr granted_screen_access() { return std::make_shared<GrantedAccess>(); }

}  // namespace quorvel::platform
