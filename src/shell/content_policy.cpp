/*
 * Joins the hosts into one policy string: the two origins must bring their own scheme, while the
 * proxy and authentication hosts get theirs here, so they must come without one.
 */
#include "shell/content_policy.hpp"

namespace quorvel::shell {

std::string content_security_policy(const PolicyHosts& hosts) {
    return "default-src 'self'; "
           "connect-src 'self' " +
           hosts.database_origin + " wss://" + hosts.stt_proxy_host + " https://" + hosts.stt_proxy_host + " " +
           hosts.page_origin + " https://" + hosts.auth_host +
           "; "
           "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: https:; "
           "font-src 'self' data:";
}

}  // namespace quorvel::shell
