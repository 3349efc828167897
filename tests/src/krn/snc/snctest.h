// Helpers of the SNC tests: a captured SNC trace, the controls of the stub
// GSS-API library, and a transport that carries frames between two sessions
// of one process the way the gateway transport does.
#ifndef TESTS_SNCTEST_H
#define TESTS_SNCTEST_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dptrace.h"
#include "errinfo.h"
#include "snc.h"
#include "sncxxint.h"
#include "src/krn/dptrc/trcfile.h"

// The SNC trace (and the developer trace) written to a temporary file.
struct SncTrace : TrcFile {
    explicit SncTrace(int level)
    {
        SncSetTraceFile(f);
        tf = f;
        ct_level = level;
    }
    ~SncTrace()
    {
        ct_level = 0;
        tf = nullptr;
        SncSetTraceFile(nullptr);
    }
    bool has(const std::string &needle) { return text().find(needle) != std::string::npos; }
};

// Settings SncInit reads from the environment; every test starts without them.
inline void SncClearEnvironment()
{
    static const char *const names[] = {"SNC_LIB",
                                        "SNC_QOP",
                                        "SNC_REF_WATERMARK",
                                        "SNC_CTX_LIFETIME",
                                        "snc_gssapi_lib",
                                        "snc_enable",
                                        "snc_data_protection_max",
                                        "snc_data_protection_min",
                                        "snc_data_protection_use",
                                        "snc_identity_as",
                                        "snc_identity_ms",
                                        "snc_identity_gw",
                                        "snc_identity_lpd"};
    for (const char *n : names)
        unsetenv(n);
}

// The stub GSS-API library's controls. Holding the library open keeps its
// settings while SNC loads and unloads it.
struct StubGss {
    void *lib = nullptr;
    void (*set_)(const char *, long) = nullptr;
    long (*get_)(const char *) = nullptr;
    explicit StubGss(const char *path)
    {
        lib = dlopen(path, RTLD_NOW);
        EXPECT_NE(lib, nullptr) << dlerror();
        if (lib != nullptr) {
            set_ = (void (*)(const char *, long))dlsym(lib, "stubgss_set");
            get_ = (long (*)(const char *))dlsym(lib, "stubgss_get");
            set_("reset", 0);
        }
    }
    ~StubGss()
    {
        if (lib != nullptr) {
            set_("reset", 0);
            dlclose(lib);
        }
    }
    void set(const char *key, long value) { set_(key, value); }
    long get(const char *key) { return get_(key); }
};

inline std::string Bytes(const void *p, size_t n) { return std::string((const char *)p, n); }

inline std::string Hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

struct SncOutResult {
    int rc;
    bool done;
    std::string frame;
};

inline SncOutResult SncOut(SNC_HDL h, const std::string &data)
{
    unsigned char done = 0;
    void *out = nullptr;
    unsigned len = 0;
    int rc = SncProcessOutput(h, data.data(), (unsigned)data.size(), &done, &out, &len);
    return {rc, done != 0, out != nullptr ? Bytes(out, len) : std::string()};
}

struct SncInResult {
    int rc;
    std::string data;
    std::string back;
};

inline SncInResult SncIn(SNC_HDL h, const std::string &frame)
{
    void *out = nullptr, *back = nullptr;
    unsigned olen = 0, blen = 0;
    int rc = SncProcessInput(h, frame.data(), (unsigned)frame.size(), &out, &olen, &back, &blen);
    return {rc, out != nullptr ? Bytes(out, olen) : std::string(), back != nullptr ? Bytes(back, blen) : std::string()};
}

// What one send through the transport did.
struct SncSendResult {
    int rc = 0;
    SNC_HDL failed = nullptr;         // the session whose call failed
    std::string received;             // what the receiver delivered
    std::vector<std::string> frames;  // every frame that crossed, in order
};

// Sends `data` from one session to the other: while the sender is not done,
// its frame goes to the peer and the answers travel back and forth until no
// side has more to say; then the sender is offered the same data again.
inline SncSendResult SncSend(SNC_HDL from, SNC_HDL to, const std::string &data)
{
    SncSendResult r;
    for (int round = 0; round < 8; round++) {
        SncOutResult o = SncOut(from, data);
        if (o.rc != 0) {
            r.rc = o.rc;
            r.failed = from;
            return r;
        }
        std::string frame = o.frame;
        SNC_HDL side = to, other = from;
        while (!frame.empty()) {
            r.frames.push_back(frame);
            SncInResult in = SncIn(side, frame);
            if (side == to)
                r.received += in.data;
            if (in.rc != 0) {
                r.rc = in.rc;
                r.failed = side;
                if (!in.back.empty())
                    r.frames.push_back(in.back);
                return r;
            }
            frame = in.back;
            std::swap(side, other);
        }
        if (o.done)
            return r;
    }
    r.rc = SNCERR_INTERNAL;
    return r;
}

// The frame types of a transcript, in order.
inline std::vector<unsigned> FrameTypes(const std::vector<std::string> &frames)
{
    std::vector<unsigned> types;
    for (const std::string &f : frames)
        types.push_back(f.size() > 8 ? (unsigned char)f[8] : 99u);
    return types;
}

// Text of the current error information's field.
inline std::string ErrField(int field) { return ErrIsAInfo() ? ErrGetFld(field) : ""; }

#endif
