// Fuzz target: building column headers from arbitrary status formats.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "faxclient.h"

// The first input byte picks one of four format tables and the rest becomes the format string for
// makeHeader.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Without a first byte, size - 1 would wrap.
    if (size == 0)
        return 0;
    FaxClient::FaxFmtHeader const* tables[] = { FaxClient::jobFormats, FaxClient::recvFormats,
        FaxClient::modemFormats, FaxClient::fileFormats };
    std::string fmt(reinterpret_cast<char const*>(data) + 1, size - 1);
    fxStr header;
    // A first byte of 6 picks modemFormats; a zero byte ends the format early.
    FaxClient::makeHeader(fmt.c_str(), tables[data[0] % 4], header);
    return 0;
}
