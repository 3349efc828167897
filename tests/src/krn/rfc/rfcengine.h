// Fixture of the tests of the item stream and the engine above it: the
// connection layer with the in-memory driver pair, connections that
// introduce themselves with their identification items, and a runtime-
// error exit that fails the test (partner data must never reach it).
#ifndef TESTS_RFC_RFCENGINE_H
#define TESTS_RFC_RFCENGINE_H

#include <string>
#include <vector>

#include "abdelta.h"
#include "abrabax.h"
#include "abrfccon.h"
#include "abrfcget.h"
#include "abrfcput.h"
#include "abrfcrcv.h"
#include "absysinfo.h"
#include "rfccall.h"
#include "rfcpy.h"
#include "rfctest.h"
#include "rfctypes.h"

namespace rfctest {

// One item laid out by hand from the item format (short form): id, length,
// data, id.
inline std::string It(unsigned id, const std::string &data = "")
{
    std::string s;
    s += (char)(id >> 8);
    s += (char)id;
    s += (char)(data.size() >> 8);
    s += (char)data.size();
    return s + data + (char)(id >> 8) + (char)id;
}

// The lines of an internal table.
inline std::vector<std::string> Lines(ItHandle t)
{
    std::vector<std::string> v;
    for (uint32_t i = 1; i <= ItFill(t); i++)
        v.emplace_back((const char *)ItGetLine(t, i), ItLeng(t));
    return v;
}

} // namespace rfctest

class RfcEngine : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        memdrv::introduced = false;
        memdrv::install(blen());
        rfccon_reset_env();
        rfc_delta_compact = 0;
        rfcget_SetCallBound(0);
        ab_RabaxExitHook(failing_exit);
    }
    void TearDown() override
    {
        ab_RabaxExitHook(nullptr);
        RfcTest::TearDown();
    }
    virtual unsigned blen() { return 64; }

    // A runtime error here is a fault of the engine: say which and stop.
    static void failing_exit(const char *function, const char *name, int, const char *, const char *const *vars,
                             int)
    {
        ADD_FAILURE() << "runtime error " << name << " in " << function << " [" << vars[0] << "] [" << vars[1]
                      << "]";
        fprintf(stderr, "runtime error %s in %s\n", name, function);
    }

    // What a connection sent, from its first byte.
    static std::string Sent(RFC_CONN_HANDLE h) { return memdrv::of(h)->sent; }

    // Bytes arriving at a connection as if its partner had sent them.
    static void Feed(RFC_CONN_HANDLE h, const std::string &bytes) { memdrv::of(h)->push(bytes, 1); }
};

#endif
