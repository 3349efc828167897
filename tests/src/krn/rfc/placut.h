// Recorded calls re-laid for replay tests: a call whose function-name item
// runs over the end of its first line, so that the first line alone is a
// call cut short inside its name.
#ifndef TESTS_RFC_PLACUT_H
#define TESTS_RFC_PLACUT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abrfcpla.h"
#include "rfcengine.h"

namespace placut {

// The two lines (`header`, then PLA_DATA_LENGTH bytes of data) of a call
// to `function` with `exporting` as RfcRecord writes it, re-laid with the
// function-name item lengthened by blanks (which a name loses when it is
// read) so that the item runs over the end of the first line. Both lines
// hold a whole call; empty when the recording held no such item.
inline std::vector<std::string> NameOverTheLine(const char *function, RFC_PARAMETER *exporting,
                                                const std::string &header)
{
    const size_t h = header.size();
    ItHandle t = ItCreate("DATA", (uint16_t)(h + PLA_DATA_LENGTH), 0);
    EXPECT_EQ(RfcRecord(function, exporting, nullptr, t, header.data(), (unsigned)h, 0), RFC_OK);
    std::string data;
    for (uint32_t i = 1; i <= ItFill(t); i++)
        data.append((const char *)ItGetLine(t, i) + h, PLA_DATA_LENGTH);
    ItDelete(t);
    size_t last = data.find_last_not_of('\0');
    data.resize(last == std::string::npos ? 0 : last + 1);
    const std::string name = rfctest::It(0x0102, function);
    size_t at = data.find(name);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no function item for " << function;
        return {};
    }
    std::string stream = data.substr(0, at) + rfctest::It(0x0102, function + std::string(PLA_DATA_LENGTH, ' ')) +
                         data.substr(at + name.size());
    EXPECT_LE(stream.size(), 2u * PLA_DATA_LENGTH);
    stream.resize(2 * PLA_DATA_LENGTH, '\0');
    return {header + stream.substr(0, PLA_DATA_LENGTH), header + stream.substr(PLA_DATA_LENGTH)};
}

} // namespace placut

#endif
