// Proxy settings from the init data. The user names and passwords are
// credentials: no reader ever writes them to a log or to standard error.
#ifndef VMPILOT_RUNTIME_PROXY_INFO_H
#define VMPILOT_RUNTIME_PROXY_INFO_H

class MIOFILE;
class XML_PARSER;

struct PROXY_INFO {
    bool use_http_proxy;
    bool use_socks_proxy;
    bool use_http_auth;
    char socks_server_name[256];
    char http_server_name[256];
    int socks_server_port;
    int http_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char http_user_name[256];
    char http_user_passwd[256];
    char no_proxy[256];
    // Filled by whoever detects a proxy automatically; written, never read.
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO();
    // Flags false, strings empty, the three ports 80, autodetect_protocol 0.
    void clear();
    // Reads the children of <proxy_info> up to its end tag: 0, or -112 at
    // end of input.
    int parse(XML_PARSER& xp);
    // Writes the whole <proxy_info> element; always 0.
    int write(MIOFILE& out) const;
};

#endif
