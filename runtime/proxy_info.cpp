/*
 * Holds the proxy settings in fixed-size fields and converts them from and to a <proxy_info>
 * element. Construction goes through clear(), while parse() changes just the fields whose elements
 * it meets, so an absent element leaves the earlier value standing. write() produces the element
 * from the same fields, escaping the credentials on the way.
 */
#include "runtime/proxy_info.h"

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "runtime/xml_fields.h"

namespace {

// The text comes back as a std::string, so it outlives the local buffer. In write() the
// temporaries last until the printf call has finished, which keeps their c_str() pointers valid.
std::string escaped(const char* in) {
    char buf[2048];
    xml_escape(in, buf, sizeof(buf));
    return buf;
}

}  // namespace

PROXY_INFO::PROXY_INFO() {
    clear();
}

// Whole arrays are zeroed, not just their first bytes, so nothing of an earlier password stays
// behind the terminator.
void PROXY_INFO::clear() {
    use_http_proxy = false;
    use_socks_proxy = false;
    use_http_auth = false;
    memset(socks_server_name, 0, sizeof(socks_server_name));
    memset(http_server_name, 0, sizeof(http_server_name));
    socks_server_port = 80;
    http_server_port = 80;
    memset(socks5_user_name, 0, sizeof(socks5_user_name));
    memset(socks5_user_passwd, 0, sizeof(socks5_user_passwd));
    memset(http_user_name, 0, sizeof(http_user_name));
    memset(http_user_passwd, 0, sizeof(http_user_passwd));
    memset(no_proxy, 0, sizeof(no_proxy));
    autodetect_protocol = 0;
    memset(autodetect_server_name, 0, sizeof(autodetect_server_name));
    autodetect_port = 80;
}

// Text items and unknown elements are passed over without a word: the
// element holds credentials, and a malformed password element would
// otherwise surface as "unexpected text".
int PROXY_INFO::parse(XML_PARSER& xp) {
    // Each parser below either takes the current tag and restarts the loop or leaves it to the
    // next one.
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/proxy_info")) return 0;
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (parse_fixed_str(xp, "socks_server_name", socks_server_name)) {
            continue;
        }
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (parse_fixed_str(xp, "http_server_name", http_server_name)) {
            continue;
        }
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (parse_fixed_str(xp, "socks5_user_name", socks5_user_name)) {
            continue;
        }
        if (parse_fixed_str(xp, "socks5_user_passwd", socks5_user_passwd)) {
            continue;
        }
        if (parse_fixed_str(xp, "http_user_name", http_user_name)) continue;
        if (parse_fixed_str(xp, "http_user_passwd", http_user_passwd)) {
            continue;
        }
        if (parse_fixed_str(xp, "no_proxy", no_proxy)) continue;
        // Elements without a case above end here, among them the autodetect ones that write() can
        // emit.
        xp.skip_unrecognized_element(xp.parsed_tag, false, "PROXY_INFO::parse");
    }
    // Input ended before </proxy_info>. Fields taken up to then keep their new values.
    return ERR_XML_PARSE;
}

int PROXY_INFO::write(MIOFILE& out) const {
    out.printf("<proxy_info>\n");
    // A false flag is expressed by leaving its element out, so a reader has to start from cleared
    // flags.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    // A password such as a<b would break the markup if written raw, hence the escaped() calls.
    out.printf(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        socks_server_name, socks_server_port, http_server_name, http_server_port,
        escaped(socks5_user_name).c_str(), escaped(socks5_user_passwd).c_str(),
        escaped(http_user_name).c_str(), escaped(http_user_passwd).c_str(), no_proxy);
    // The server name decides for all three elements: with an empty name, a protocol or port that
    // was set is not written.
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
