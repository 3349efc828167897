// Fuzz target: what a SAPGUI front end writes and what a partner puts into
// a SAPGUI connect string. A report line is classified with its outputs
// terminated inside their sizes; the move of a route password keeps the
// string's length and bytes (only their order changes), or leaves it as it
// was when refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rfcgui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.substr(0, text.find('\0'));

    std::vector<char> line(text.begin(), text.end());
    line.push_back(0);
    std::vector<char> message(RFC_GUI_MESSAGE_SIZE, 'm'), result(RFC_GUI_RESULT_SIZE, 'r');
    message.back() = 0;
    result.back() = 0;
    int code = scanGuiPipe(message.data(), result.data(), line.data());
    if (code < -1 || code > 1)
        abort();
    if (code == 0 && message[0] != 0)
        abort();

    std::vector<char> route(text.begin(), text.end());
    route.push_back(0);
    int rc = rfcgui_move_ppart(route.data());
    std::string moved(route.data());
    if (moved.size() != text.size())
        abort();
    if (rc == -1 && moved != text)
        abort();
    std::string a = moved, b = text;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b)
        abort();
    return 0;
}
