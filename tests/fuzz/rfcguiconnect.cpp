// Fuzz target: the SAPGUI connect string made from a partner's command
// (RFC_START_GUI's STGUICMD) with a route, a host and the thread's SAPGUI
// route taken from the same bytes, and the remote SAPGUI description of the
// environment. The string is terminated inside its 513 bytes and empty
// after a refusal; the route buffer is wiped whenever the string took it;
// a description that is read leaves blank-padded fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "rfcgui.h"

// Refusals go to the message store, which writes them into the RFC trace:
// that lands in a directory of the target's own, bounded.
static void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    char d[] = "/tmp/fuzz_rfcguiconnectXXXXXX";
    if (mkdtemp(d) == nullptr)
        abort();
    setenv("RFC_TRACE_DIR", d, 1);
    setenv("RFC_MAX_TRACE", "200000", 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    if (size == 0)
        return 0;
    // The first byte picks the kind of connection; the rest is split at
    // NUL bytes into command, route, host and route buffer.
    int server = data[0] & 1;
    bool routeSet = (data[0] & 2) != 0;
    std::vector<std::string> parts(4);
    size_t k = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            if (++k == parts.size())
                break;
            continue;
        }
        parts[k] += (char)data[i];
    }
    char buffer[RFC_GUIROUTE_SIZE + 1] = {};
    memcpy(buffer, parts[3].data(), parts[3].size() < RFC_GUIROUTE_SIZE ? parts[3].size() : RFC_GUIROUTE_SIZE);
    bool hadRoute = buffer[0] != 0;
    RFC_GUI_ORIGIN origin = {server, routeSet ? parts[1].c_str() : nullptr, parts[2].c_str()};
    std::vector<char> out(RFC_GUI_CONNECT_MAX + 1, '#');
    int rc = rfcgui_connect_string(parts[0].c_str(), &origin, buffer, out.data());
    if (rc != 0 && rc != 1)
        abort();
    if (memchr(out.data(), 0, out.size()) == nullptr)
        abort();
    if (rc == 1 && out[0] != 0)
        abort();
    // The server's command without a route is taken as it is, and the
    // route buffer stays; otherwise a successful string used the buffer.
    bool plain = server && (!routeSet || parts[1].empty());
    if (rc == 0 && hadRoute && !plain)
        for (char ch : buffer)
            if (ch != 0)
                abort();

    RFC_GUI_REMOTE remote;
    std::string text((const char *)data + 1, size - 1);
    text = text.substr(0, text.find('\0'));
    if (rfcgui_remote_description(text.c_str(), &remote) == 0) {
        // Read: each field holds its value and blanks behind it.
        for (char ch : remote.progid)
            if (ch == 0)
                abort();
    }
    ab_rfcmsgclear();
    return 0;
}
