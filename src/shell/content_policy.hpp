#pragma once
// The content security policy of the window's content.

#include <string>

namespace quorvel::shell {

struct PolicyHosts {
    std::string database_origin;  // https origin of the hosted database service
    std::string stt_proxy_host;   // host[:port] of the speech-to-text proxy
    std::string page_origin;      // https origin of the hosted page
    std::string auth_host;        // wildcard host of the authentication service's accounts
};

// One string, directives separated by "; ", in their fixed order.
std::string content_security_policy(const PolicyHosts& hosts);

}  // namespace quorvel::shell
