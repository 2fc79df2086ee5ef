#pragma once
// The default output as the sound server describes it: headphones when its active port's type
// or the device's form factor says only its wearer hears it, speakers otherwise.

#include "platform/output_route.hpp"

namespace quorvel::platform::pulse {

OutputRouteProbePtr pulse_output_route();

// The decision on what the server reported, for a sink with that port type
// (pa_device_port_type_t, or -1 without an active port) and "device.form_factor" property.
OutputRoute classify_output(const std::string& device, int port_type, const std::string& form_factor);

}  // namespace quorvel::platform::pulse
