// SNC start-up: the settings from the environment and the profile, loading
// the GSS-API library by name with its prefixes and v1 stand-ins, the
// adapter chosen by mechanism, and failing closed when SNC cannot start.
#include <gtest/gtest.h>

#include <string>

#include "snctest.h"

namespace {

// Leaves the start to each test, because the start itself is what is tested: a test sets
// environment variables, calls Init and looks at the return code together with the availability
// flag. Profile parameters are also given as environment variables, with underscores for the
// slashes. A start, even a failed one, stays in force until SncDone, so tests that try several
// set-ups call SncDone between them, and TearDown does so only if SNC is still initialized.
class SncInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SncClearEnvironment();
        ErrClear();
    }
    void TearDown() override
    {
        if (sncxx_initialized)
            SncDone();
        SncClearEnvironment();
        ErrClear();
    }
    // A null library name leaves SNC_LIB as it is. The variable outlives the call, so later direct
    // calls of SncInit in the same test still find it.
    int Init(int prg, const char *lib, unsigned char *avail)
    {
        if (lib != nullptr)
            setenv("SNC_LIB", lib, 1);
        return SncInit(prg, nullptr, avail);
    }
    void Qop(unsigned *min, unsigned *max, unsigned *use)
    {
        ASSERT_EQ(SncGetQOP(nullptr, min, max, use, nullptr), 0);
    }
};

// Out-of-range watermarks are pulled to the nearest bound: 100 becomes 600 and 30000 becomes
// 21600, while 1200 stays. A lifetime of 5 is raised to 610, 0 is kept, and a negative one becomes
// -1, the same as when unset.
TEST_F(SncInitTest, RefreshWatermarkAndContextLifetimeFromTheEnvironment)
{
    struct Case {
        const char *watermark, *lifetime;
        unsigned wantWatermark;
        int wantLifetime;
    } cases[] = {
        {"100", nullptr, 600, -1},  {"30000", nullptr, 21600, -1}, {"1200", nullptr, 1200, -1},
        {nullptr, "5", 600, 610},   {nullptr, "-3", 600, -1},      {nullptr, "0", 600, 0},
        {"1200", "5000", 1200, 5000},
    };
    StubGss stub(STUBGSS_FULL);
    for (const Case &c : cases) {
        // Each row starts from an empty environment; otherwise the watermark of one row would
        // still be set in the next.
        SncClearEnvironment();
        if (c.watermark != nullptr)
            setenv("SNC_REF_WATERMARK", c.watermark, 1);
        if (c.lifetime != nullptr)
            setenv("SNC_CTX_LIFETIME", c.lifetime, 1);
        unsigned char avail = 0;
        ASSERT_EQ(Init(0, STUBGSS_FULL, &avail), 0);
        // Streaming a null char pointer is undefined, so an unset value is shown as a dash.
        EXPECT_EQ(snc_refresh_watermark, c.wantWatermark) << (c.watermark ? c.watermark : "-");
        EXPECT_EQ(snc_req_lifetime, c.wantLifetime) << (c.lifetime ? c.lifetime : "-");
        // Without this the next start would find SNC already running and would not take up the new
        // settings.
        SncDone();
    }
}

// Type 0 takes its level from SNC_QOP, and a level below the usual minimum of 2 pulls the minimum
// down with it: "1" gives 1, 3, 1. For type 5 the profile limits apply: a maximum of 7 counts as
// 3, a maximum of 0 as 1, and a minimum above the maximum is lowered to it, so maximum 2 with
// minimum 3 gives 2, 2, 2.
TEST_F(SncInitTest, QualityOfProtectionSettings)
{
    struct Case {
        int prg;
        const char *qop, *max, *min;
        unsigned wantMin, wantMax, wantUse;
    } cases[] = {
        {0, nullptr, nullptr, nullptr, 2, 3, 3},
        {0, "1", nullptr, nullptr, 1, 3, 1},
        // Only protection levels are settings: 0 and garbage mean Open, 9 Privacy.
        {0, "0", nullptr, nullptr, 1, 3, 1},
        {0, "junk", nullptr, nullptr, 1, 3, 1},
        {0, "9", nullptr, nullptr, 2, 3, 3},
        {0, "-4", nullptr, nullptr, 1, 3, 1},
        {5, nullptr, nullptr, nullptr, 2, 3, 3},
        {5, nullptr, "7", nullptr, 2, 3, 3},
        {5, nullptr, "0", nullptr, 1, 1, 1},
        {5, nullptr, "2", "3", 2, 2, 2},
        {5, "1", "3", "1", 1, 3, 1},
    };
    StubGss stub(STUBGSS_FULL);
    for (const Case &c : cases) {
        SncClearEnvironment();
        if (c.qop != nullptr)
            setenv("SNC_QOP", c.qop, 1);
        if (c.max != nullptr)
            setenv("snc_data_protection_max", c.max, 1);
        if (c.min != nullptr)
            setenv("snc_data_protection_min", c.min, 1);
        unsigned char avail = 0;
        ASSERT_EQ(Init(c.prg, STUBGSS_FULL, &avail), 0);
        ASSERT_EQ(avail, 1);
        unsigned min, max, use;
        Qop(&min, &max, &use);
        std::string what = std::to_string(c.prg) + " qop=" + (c.qop ? c.qop : "-") + " max=" + (c.max ? c.max : "-") +
                           " min=" + (c.min ? c.min : "-");
        EXPECT_EQ(min, c.wantMin) << what;
        EXPECT_EQ(max, c.wantMax) << what;
        EXPECT_EQ(use, c.wantUse) << what;
        SncDone();
    }
}

TEST_F(SncInitTest, AMissingLibraryFailsClosed)
{
    SncTrace trc(1);
    // Starts at 1, so the zero below shows that a failed start clears the flag.
    unsigned char avail = 1;
    EXPECT_EQ(Init(0, "/nonexistent/libgss_nothing.so", &avail), SNCERR_INIT);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), "dlopen");
    EXPECT_NE(ErrField(ERR_FLD_ERROR).find("Unable to load the GSS-API Shared Library"), std::string::npos);
    EXPECT_TRUE(trc.has("DlLoadLib(\"/nonexistent/libgss_nothing.so\")=DLENOACCESS"));
    // A second start changes nothing and still reports the failure: 0 would
    // read as SNC switched off on purpose.
    EXPECT_EQ(SncInit(0, nullptr, &avail), SNCERR_INIT);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(SncInit(5, nullptr, &avail), SNCERR_INIT);
    EXPECT_EQ(avail, 0);
    // SNC was asked for and is not there: no session passes data in the clear.
    SNC_HDL h = nullptr;
    EXPECT_EQ(SncSessionInit(&h), SNCERR_INIT);
    EXPECT_EQ(h, nullptr);
    unsigned char ctx[400] = {};
    // Any nonzero code will do here; what matters is that importing a context yields no handle
    // either.
    EXPECT_NE(SncImportContext(ctx, sizeof ctx, &h), 0);
    EXPECT_EQ(h, nullptr);
}

// The first library lacks a required function; the second has them all but, with the stub's switch
// at 1, offers no mechanism that SNC can use. Both must end closed, and the trace tells the two
// causes apart.
TEST_F(SncInitTest, LibrariesThatCannotServeFailClosed)
{
    StubGss stub(STUBGSS_FULL);
    struct Case {
        const char *lib;
        long mech;
        const char *trace;
    } cases[] = {
        {STUBGSS_NOREQ, 0, "Unresolved GSS-API call: gss_context_time"},
        {STUBGSS_FULL, 1, "None of the gss-api mechanisms"},
    };
    for (const Case &c : cases) {
        SncTrace trc(1);
        stub.set("mech", c.mech);
        unsigned char avail = 1;
        EXPECT_EQ(Init(0, c.lib, &avail), SNCERR_INIT) << c.lib;
        EXPECT_EQ(avail, 0);
        EXPECT_TRUE(trc.has(c.trace)) << trc.text();
        SNC_HDL h = nullptr;
        EXPECT_EQ(SncSessionInit(&h), SNCERR_INIT);
        // Ends the failed start. Until then a new start would repeat the old failure and never try
        // the next library.
        SncDone();
    }
    stub.set("mech", 0);
    {
        StubGss noreq(STUBGSS_NOREQ);
        unsigned char avail = 1;
        ASSERT_EQ(Init(0, STUBGSS_NOREQ, &avail), SNCERR_INIT);
        // The trace names the single function, while the error record carries this general text.
        EXPECT_NE(ErrField(ERR_FLD_ERROR).find("Missing GSS-API Function Pointers"), std::string::npos);
        SncDone();
    }
}

TEST_F(SncInitTest, SwitchedOffOnPurposePassesThrough)
{
    // snc/enable=0 for a program type that consults it: SNC is off, not broken.
    StubGss stub(STUBGSS_FULL);
    setenv("snc_enable", "0", 1);
    unsigned char avail = 1;
    // Success with the flag at 0 means switched off; a failure has the flag at 0 too, but returns
    // SNCERR_INIT. Callers need both values to tell them apart.
    EXPECT_EQ(Init(3, STUBGSS_FULL, &avail), 0);
    EXPECT_EQ(avail, 0);
    SNC_HDL h = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    SncOutResult o = SncOut(h, "plain");
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.done);
    // The frame is the input unchanged, with no header or protection added.
    EXPECT_EQ(o.frame, "plain");
    EXPECT_EQ(SncSessionDone(&h), 0);
}

// The kind follows from the functions a library exports, and STUBGSS_TWO counts as v2. A library
// that brings its own adapter also supplies the adapter's name; for the others SNC reports its
// internal adapter.
TEST_F(SncInitTest, LibraryKindsByTheirEntryPoints)
{
    struct Case {
        const char *lib;
        const char *loadedAs;
        bool adapter;
    } cases[] = {
        {STUBGSS_FULL, "GSS-API v2 library", false},
        {STUBGSS_V1, "GSS-API v1 library", false},
        {STUBGSS_ADAPTER, "SNC-Adapter", true},
        {STUBGSS_TWO, "GSS-API v2 library", false},
    };
    for (const Case &c : cases) {
        StubGss stub(c.lib);
        SncTrace trc(1);
        unsigned char avail = 0;
        ASSERT_EQ(Init(0, c.lib, &avail), 0) << c.lib << trc.text();
        EXPECT_EQ(avail, 1);
        EXPECT_TRUE(trc.has(std::string("dynamically loaded as ") + c.loadedAs)) << trc.text();
        char name[200];
        ASSERT_EQ(SncGetAdapterName(nullptr, 0, name, sizeof name), 0);
        EXPECT_NE(std::string(name).find(c.adapter ? "Stub SNC-Adapter for the tests"
                                                   : "Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2"),
                  std::string::npos)
            << name;
        EXPECT_NE(std::string(name).find("Platform: Intel x86 with Linux"), std::string::npos);
        SncDone();
        // Counted after SncDone and while this row's stub still exists.
        EXPECT_EQ(stub.get("live"), 0) << c.lib;
    }
}

TEST_F(SncInitTest, AnAdapterThatAsksToBeIgnoredFailsClosed)
{
    // The library was named and loads, its adapter declines (mechanism 0):
    // SNC was asked for and cannot serve, which is a failure, not SNC
    // switched off on purpose.
    StubGss stub(STUBGSS_ADAPTER);
    for (int prg : {0, 5}) {
        stub.set("adapter_mech", 0);
        SncTrace trc(1);
        // Cleared in each round so that the component and return code checked below come from this
        // start and not from the one before.
        ErrClear();
        unsigned char avail = 1;
        EXPECT_EQ(Init(prg, STUBGSS_ADAPTER, &avail), SNCERR_INIT) << prg;
        EXPECT_EQ(avail, 0);
        EXPECT_TRUE(trc.has("... and will be ignored.")) << trc.text();
        EXPECT_TRUE(trc.has("declined to serve, SNC stays closed")) << trc.text();
        EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "SNC (Secure Network Communication)");
        EXPECT_EQ(ErrField(ERR_FLD_RC), "-1");
        // Starting again does not ask the adapter anew; the failure stands until SncDone.
        EXPECT_EQ(SncInit(prg, nullptr, &avail), SNCERR_INIT);
        SNC_HDL h = nullptr;
        EXPECT_EQ(SncSessionInit(&h), SNCERR_INIT);
        EXPECT_EQ(h, nullptr);
        SncDone();
        EXPECT_EQ(stub.get("live"), 0) << prg;
        // The same library with an adapter that serves starts SNC.
        stub.set("adapter_mech", 2);
        // The refusal does not outlast SncDone: the same library now starts. The flag was last
        // checked at 0, so the 1 below comes from this call.
        ASSERT_EQ(Init(prg, STUBGSS_ADAPTER, &avail), 0) << prg;
        EXPECT_EQ(avail, 1);
        SncDone();
    }
}

TEST_F(SncInitTest, ContextTransferIsRequiredOnlyForStrictProgramTypes)
{
    StubGss stub(STUBGSS_NOEXP);
    unsigned char avail = 0;
    EXPECT_EQ(Init(0, STUBGSS_NOEXP, &avail), 0);
    EXPECT_EQ(avail, 1);
    SncDone();
    SncTrace trc(1);
    // Given so that a missing identity cannot be what stops the start; the trace check then ties
    // the failure to the export function.
    setenv("snc_identity_as", "p:stubservice@STUB.TEST", 1);
    EXPECT_EQ(Init(1, STUBGSS_NOEXP, &avail), SNCERR_INIT);
    EXPECT_EQ(avail, 0);
    EXPECT_TRUE(trc.has("Unresolved GSS-API call: gss_export_sec_context")) << trc.text();
}

// The order matters: the first start fails for want of an identity, the second has one, and the
// third keeps it in the environment, so only the missing credentials can stop it.
TEST_F(SncInitTest, IdentityAndCredentialsOfProfileDrivenTypes)
{
    StubGss stub(STUBGSS_FULL);
    SncTrace trc(1);
    unsigned char avail = 1;
    // Type 7 needs snc/identity/gw.
    EXPECT_EQ(Init(7, STUBGSS_FULL, &avail), SNCERR_INIT);
    // The text has to match the trace letter for letter, spelling included.
    EXPECT_TRUE(trc.has("Missing profile paramter \"snc/identity/gw\"")) << trc.text();
    SncDone();
    setenv("snc_identity_gw", "p:gw@STUB.TEST", 1);
    ASSERT_EQ(Init(7, STUBGSS_FULL, &avail), 0);
    EXPECT_EQ(avail, 1);
    EXPECT_TRUE(trc.has("Accepting  Credentials available, lifetime=Indefinite"));
    // The profile names no library, yet the start succeeded, so the name from SNC_LIB was used.
    EXPECT_TRUE(trc.has("snc/gssapi_lib UNDEFINED in profile!"));
    char *me = nullptr;
    ASSERT_EQ(SncGetMyName(nullptr, &me), 0);
    EXPECT_STREQ(me, "p:gw@STUB.TEST");
    SncDone();
    // Without credentials the start fails.
    stub.set("no_cred", 1);
    // Missing credentials give the GSS-API error, not SNCERR_INIT as a missing identity does.
    EXPECT_EQ(Init(7, STUBGSS_FULL, &avail), SNCERR_GSSAPI);
    EXPECT_TRUE(trc.has("Fatal -- Accepting Credentials not available!"));
}

// Parameter 1 is the library name. It can be set only before the start, and a repeated start with
// another valid program type just confirms the running one.
TEST_F(SncInitTest, RepeatedStartsAndParameters)
{
    StubGss stub(STUBGSS_FULL);
    EXPECT_EQ(SncSetParam(2, "x"), SNCERR_UNKNOWN_PARAM);
    ASSERT_EQ(SncSetParam(1, STUBGSS_FULL), 0);
    const char *name = nullptr;
    unsigned len = 9;
    ASSERT_EQ(SncGetParam(1, &name, &len), 0);
    EXPECT_STREQ(name, STUBGSS_FULL);
    // The length comes back as 0 although the name is not empty, so the name is read as a
    // zero-terminated string.
    EXPECT_EQ(len, 0u);
    setenv("SNC_LIB", "/nonexistent/other.so", 1);  // the application's name wins
    unsigned char avail = 0;
    // Called directly because Init would put the good library into SNC_LIB and hide which source
    // was used.
    ASSERT_EQ(SncInit(5, nullptr, &avail), 0);
    EXPECT_EQ(avail, 1);
    EXPECT_EQ(SncSetParam(1, "other"), SNCERR_PARAM_DENIED);
    avail = 0;
    EXPECT_EQ(SncInit(0, nullptr, &avail), 0);
    EXPECT_EQ(avail, 1);
    // The program type is checked even while SNC is running, and the flag is cleared although SNC
    // stays up.
    EXPECT_EQ(SncInit(9, nullptr, &avail), SNCERR_FUNC_ARGS);
    EXPECT_EQ(avail, 0);
    SncDone();
    EXPECT_EQ(SncDone(), SNCERR_INIT_FIRST);
    // Before the start: only the start itself and what needs no library.
    SNC_HDL h = nullptr;
    EXPECT_EQ(SncSessionInit(&h), SNCERR_INIT_FIRST);
    char adapter[100];
    EXPECT_EQ(SncGetAdapterName(nullptr, 0, adapter, sizeof adapter), SNCERR_INIT_FIRST);
}

TEST_F(SncInitTest, TheLibraryNameAndItsSources)
{
    // An empty SNC_LIB names nothing; the built-in name stands.
    setenv("SNC_LIB", "", 1);
    const char *name = nullptr;
    unsigned len;
    ASSERT_EQ(SncGetParam(1, &name, &len), 0);
    EXPECT_STREQ(name, "sncgss.so");
    // An empty name withdraws the one in force, so the next query goes through the sources again.
    ASSERT_EQ(SncSetParam(1, ""), 0);
    setenv("SNC_LIB", "/from/env.so", 1);
    ASSERT_EQ(SncGetParam(1, &name, &len), 0);
    EXPECT_STREQ(name, "/from/env.so");
    ASSERT_EQ(SncSetParam(1, ""), 0);
    // SNC_LIB is still set at this point, so the result shows that the profile comes before the
    // environment.
    setenv("snc_gssapi_lib", "/from/profile.so", 1);
    ASSERT_EQ(SncGetParam(1, &name, &len), 0);
    EXPECT_STREQ(name, "/from/profile.so");
    // Clearing the environment in TearDown does not replace this call, which resets the parameter
    // itself.
    ASSERT_EQ(SncSetParam(1, ""), 0);
}

TEST_F(SncInitTest, TheDummyAdapterNameWithoutALibrary)
{
    setenv("snc_enable", "0", 1);
    unsigned char avail = 1;
    // No library is named at all, and the start still succeeds because SNC is switched off.
    ASSERT_EQ(SncInit(3, nullptr, &avail), 0);
    char name[100];
    ASSERT_EQ(SncGetAdapterName(nullptr, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "Internal Dummy SNC-Adapter -- no GSS-API library installed.\n");
    char small[10];
    EXPECT_EQ(SncGetAdapterName(nullptr, 0, small, sizeof small), SNCERR_BUFFER_TOO_SMALL);
    // The text is cut to fit: nine characters and the terminating zero fill the ten bytes. The
    // error code tells the caller that the name is incomplete.
    EXPECT_STREQ(small, "Internal ");
}

TEST_F(SncInitTest, LifetimeTexts)
{
    // The indefinite lifetime is the largest 32-bit value, so it needs its own text before any
    // split into hours.
    EXPECT_STREQ(SncPCredLifetime(GSS_C_INDEFINITE), "Indefinite");
    EXPECT_STREQ(SncPCredLifetime(0), "Expired");
    // The sum is 11229 seconds. Each part has at least two digits, and hours are not turned into
    // days, so 100 hours simply take three digits.
    EXPECT_STREQ(SncPCredLifetime(3 * 3600 + 7 * 60 + 9), "03h 07m 09s");
    EXPECT_STREQ(SncPCredLifetime(100 * 3600), "100h 00m 00s");
}

}  // namespace
