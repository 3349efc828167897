// Public types, entry check and error records: the check that opens every
// data call, the parameter check with its trace lines, the error records
// built from the I/O layer and from what a partner answered (answers built
// by the Python item codec and received through the memory pair), handle
// and storage checks, strings, and the parameter space under an allocator
// that fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "rfc.h"
#include "rfcengine.h"
#include "rfctrace.h"
#include "rstg.h"

using memdrv::Endpoint;

namespace {

std::string Body(const std::string &t)
{
    std::string s = std::regex_replace(t, std::regex("\n\\*\\*\\*\\* Trace file opened at [^\n]*\n"), "");
    return std::regex_replace(s, std::regex(">TS> [^\n]*\n"), "");
}

// The partner answers of rfcerrors.py by name.
const std::map<std::string, std::string> &Answers()
{
    static const std::map<std::string, std::string> answers = [] {
        std::map<std::string, std::string> m;
        for (const std::string &l : rfcpy::lines(rfcpy::run("rfcerrors.py", "")))
            m[l.substr(0, l.find(' '))] = rfcpy::unhex(l.substr(l.find(' ') + 1));
        return m;
    }();
    return answers;
}

} // namespace

class RfcApi : public RfcEngine {
protected:
    static std::string Traced(const std::function<void()> &f)
    {
        clearTrace();
        f();
        ab_RfcTraceFile(nullptr);
        return Body(trace());
    }
};

// The entry check: 18 for a handle of no open connection, 6 for a broken
// one only when the call asks, 0 with the control block otherwise; the
// entry line only on a traced connection, the closing line of a failure
// always; the connection itself is not touched.
TEST_F(RfcApi, EntryCheck)
{
    Endpoint *ep = nullptr;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep);
    RFC_CONN_HANDLE traced = memdrv::openClient();
    ab_RfcSetTrace(traced, 1);
    RFC_CONN_HANDLE gone = memdrv::openClient();
    ab_rfcclose(gone);
    ab_rfcfree(gone);
    RFC_CONN_HANDLE broken = memdrv::openClient();
    cntl(broken)->ioflags |= RFC_IO_BROKEN;
    const std::string s = std::to_string(0);
    struct Case {
        RFC_CONN_HANDLE handle;
        unsigned flags;
        int rc;
        std::string trace;
    } cases[] = {
        {0, 0, RFC_INVALID_HANDLE, "<* RfcX: returns 18:RFC_INVALID_HANDLE\n"},
        {0, RFC_API_CHECK_BROKEN, RFC_INVALID_HANDLE, "<* RfcX: returns 18:RFC_INVALID_HANDLE\n"},
        {gone, 0, RFC_INVALID_HANDLE, "<* RfcX: returns 18:RFC_INVALID_HANDLE\n"},
        {gone, RFC_API_CHECK_BROKEN, RFC_INVALID_HANDLE, "<* RfcX: returns 18:RFC_INVALID_HANDLE\n"},
        {9999, 0, RFC_INVALID_HANDLE, "<* RfcX: returns 18:RFC_INVALID_HANDLE\n"},
        {h, 0, 0, ""},
        {h, RFC_API_CHECK_BROKEN, 0, ""},
        {traced, RFC_API_CHECK_BROKEN, 0, "\n>>> RfcX...\n"},
        {broken, 0, 0, ""},
        {broken, RFC_API_CHECK_BROKEN, RFC_CLOSED, "<* RfcX: returns 6:RFC_CLOSED\n"},
    };
    for (const Case &c : cases) {
        int trace = 7;
        RFC_CNTL *cn = (RFC_CNTL *)&trace;
        int rc = -1;
        std::string t = Traced([&] { rc = rfc_ApiEntry(c.handle, "RfcX", nullptr, c.flags, &trace, &cn); });
        EXPECT_EQ(rc, c.rc) << c.handle << " flags " << c.flags;
        EXPECT_EQ(t, c.trace) << c.handle << " flags " << c.flags;
        EXPECT_EQ(trace, ab_RfcIsTrace(c.handle));
        EXPECT_EQ(cn, cntl(c.handle)) << "the control block of an open connection, else none";
    }
    EXPECT_EQ(ep->count(memdrv::WRITE) + ep->count(memdrv::READ) + ep->count(memdrv::WFLUSH), 0);
}

// A fixed-length type with another length stops the check with 19 and its
// lines in the trace; a wrong name length is only noted, on a traced
// connection. The six types and their lengths, and a structure's own.
TEST_F(RfcApi, ParameterCheck)
{
    struct Case {
        unsigned type, good, bad;
    } types[] = {{RFCTYPE_DATE, 8, 10}, {RFCTYPE_FLOAT, 8, 4}, {RFCTYPE_TIME, 6, 8},
                 {RFCTYPE_INT, 4, 8},   {RFCTYPE_INT2, 2, 4},  {RFCTYPE_INT1, 1, 4}};
    char buf[16] = {};
    for (const Case &c : types) {
        RFC_PARAMETER good[] = {{"P", 1, c.type, c.good, buf}, {}};
        RFC_PARAMETER bad[] = {{"P", 1, c.type, c.bad, buf}, {}};
        EXPECT_EQ(rfc_CheckParameter(good, 0, nullptr), 0) << c.type;
        EXPECT_EQ(rfc_CheckParameter(bad, 0, nullptr), RFC_INVALID_PARAMETER) << c.type;
    }
    RFC_PARAMETER free[] = {{"C", 1, RFCTYPE_CHAR, 3, buf}, {"S", 1, 31, 7, buf}, {"B", 1, RFCTYPE_BCD, 5, buf}, {}};
    EXPECT_EQ(rfc_CheckParameter(free, 0, nullptr), 0);
    EXPECT_EQ(rfc_CheckParameter(nullptr, 0, nullptr), 0);

    RFC_CONN_HANDLE plain = memdrv::openClient();
    RFC_CONN_HANDLE traced = memdrv::openClient();
    ab_RfcSetTrace(traced, 1);
    RFC_PARAMETER list[] = {{"P_CHAR", 6, RFCTYPE_CHAR, 3, buf}, {"P_INT", 5, RFCTYPE_INT, 8, buf},
                            {"P_LATE", 6, RFCTYPE_INT, 8, buf}, {}};
    const char *invalid = "Invalid Parameter in function RfcCall detected\n parameter[1].name = P_INT\n"
                          " parameter[1].leng = 8 expected 4\n-> -------------------- <-\n\n";
    int rc = 0;
    EXPECT_EQ(Traced([&] { rc = rfc_CheckParameter(list, plain, "RfcCall"); }), invalid);
    EXPECT_EQ(rc, RFC_INVALID_PARAMETER);
    EXPECT_EQ(Traced([&] { rc = rfc_CheckParameter(list, plain, nullptr); }),
              "Invalid Parameter detected\n parameter[1].name = P_INT\n parameter[1].leng = 8 expected 4\n"
              "-> -------------------- <-\n\n");

    RFC_PARAMETER names[] = {{"P_NAME", 3, RFCTYPE_CHAR, 3, buf}, {"P_TIME", 6, RFCTYPE_TIME, 6, buf},
                             {"", 2, RFCTYPE_INT, 4, buf}, {}};
    EXPECT_EQ(Traced([&] { rc = rfc_CheckParameter(names, plain, "F"); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Traced([&] { rc = rfc_CheckParameter(names, traced, "F"); }),
              "Invalid Parameter in function F detected\n parameter[0].name = P_NAME\n"
              " parameter[0].nlen = 3 expected 6\n-> -------------------- <-\n\n"
              "Invalid Parameter in function F detected\n parameter[2].name = \n"
              " parameter[2].nlen = 2 expected 0\n-> -------------------- <-\n\n");
    EXPECT_EQ(rc, 0);
}

// The error record as one table: what the I/O layer and the partner's
// answer left behind, and what the first and the second RfcLastErrorEx
// report. The I/O error is consumed by the first call; the partner's texts
// remain for the next.
TEST_F(RfcApi, LastErrorExFromTheIoLayerAndThePartner)
{
    struct Want {
        int group;
        std::string key, message;
        int result;
    };
    const std::string nothing = "See RFC trace file or SAP system log for more details";
    const std::string sf = "RFC_ERROR_SYSTEM_FAILURE";
    struct Row {
        const char *answer;   // partner answer of rfcerrors.py; null: none
        bool readFails;       // the channel fails the read (an I/O error)
        Want first, second;
    } rows[] = {
        {nullptr, false, {104, sf, nothing, 1}, {104, sf, nothing, 1}},
        {"exception", false, {105, "NOT_FOUND", "NOT_FOUND", 0}, {105, "NOT_FOUND", "NOT_FOUND", 0}},
        {"keyed_exception", false, {105, "ZX", "ZX", 0}, {105, "ZX", "ZX", 0}},
        {"system_exception", false, {104, sf, sf, 0}, {104, sf, sf, 0}},
        {"t100", false, {104, sf, "hello world", 0},
         {104, "ERROR SX123", "See SAP table T100, message class SX, entry 123 for details", 0}},
        {"not_t100", false, {104, sf, "hello worl", 0}, {104, "SX123", "hello worl", 0}},
        {"failure", false, {104, sf, "short dump", 0}, {104, sf, "short dump", 0}},
        {"system_key", false, {105, sf, sf, 0}, {105, sf, sf, 0}},
        {"formats", false, {105, "%s%n%d%s", "%s%n%d%s", 0}, {105, "%s%n%d%s", "%s%n%d%s", 0}},
        {"long", false, {105, std::string(32, 'K'), std::string(32, 'K'), 0},
         {105, std::string(32, 'K'), std::string(32, 'K'), 0}},
        {"long_failure", false, {104, sf, std::string(128, 'M'), 0}, {104, sf, std::string(128, 'M'), 0}},
        {nullptr, true, {102, "RFC_ERROR_COMMUNICATION", "connection to partner broken", 0},
         {104, sf, "connection to partner broken", 0}},
    };
    ASSERT_FALSE(Answers().empty()) << "rfcerrors.py gave nothing";
    for (const Row &r : rows) {
        std::string what = r.answer != nullptr ? r.answer : r.readFails ? "read fails" : "nothing";
        ab_rfcerrclear();
        ab_rfcmsgclear();
        memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
        if (r.answer != nullptr || r.readFails) {
            memdrv::Pair p = memdrv::pair();
            ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
            if (r.readFails)
                p.c->failNext(memdrv::READ, memdrv::Fault{1, RFCIO_ERROR_SYSERROR, "connection to partner broken"});
            else
                Feed(p.client, Answers().at(r.answer));
            char *exc = nullptr;
            EXPECT_NE(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), 0) << what;
        }
        for (const Want *w : {&r.first, &r.second}) {
            RFC_LAST_ERROR_EX rec;
            memset(&rec, 'x', sizeof rec);
            int result = RfcLastErrorEx(&rec);
            const char *which = w == &r.first ? " (first)" : " (second)";
            EXPECT_EQ(rec.group, w->group) << what << which;
            EXPECT_EQ(std::string(rec.key), w->key) << what << which;
            EXPECT_EQ(std::string(rec.message), w->message) << what << which;
            EXPECT_EQ(result != 0, w->result != 0) << what << which;
            // The record is cleared before it is filled.
            EXPECT_EQ(rec.key[sizeof rec.key - 1], 0) << what << which;
            EXPECT_EQ(rec.message[sizeof rec.message - 1], 0) << what << which;
        }
    }
}

// The older record: the I/O layer's texts, else the partner's, else the
// fixed hint; a field that begins with a blank is made empty.
TEST_F(RfcApi, LastErrorFromTheIoLayerAndThePartner)
{
    RFC_LAST_ERROR rec;
    memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
    EXPECT_NE(RfcLastError(&rec), 0);
    EXPECT_STREQ(rec.key, "rfc system error raised");
    EXPECT_STREQ(rec.message, "for more information: see tracefile dev_rfc");
    EXPECT_STREQ(rec.status, "");

    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
    Feed(p.client, Answers().at("keyed_exception"));
    char *exc = nullptr;
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), 1);
    EXPECT_EQ(RfcLastError(&rec), 0);
    EXPECT_STREQ(rec.key, "ZX");
    EXPECT_STREQ(rec.status, "EXCEPTION NOT_FOUND RAISED");

    ab_rfcsetcurrent(0);
    ab_set_error_no_trace(RFCIO_ERROR_MESSAGE, 5);
    ab_rfcmsgset_notrc("%s", " starts with a blank");
    EXPECT_EQ(RfcLastError(&rec), 0);
    EXPECT_STREQ(rec.key, "RFC_IO22");
    EXPECT_STREQ(rec.message, "starts with a blank") << "moved left over its blanks";
    EXPECT_STREQ(rec.status, "RFC DRV=??? ???");
}

// A handle check that names what it found in the record: an unknown handle,
// a connection the partner ended (a normal outcome: written only when
// traced), an open one (record cleared).
TEST_F(RfcApi, IsValidHandle)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    RFC_CONN_HANDLE traced = memdrv::openClient();
    ab_RfcSetTrace(traced, 1);
    RFC_LAST_ERROR_EX rec;
    RFC_RC rc = RFC_OK;
    EXPECT_EQ(Traced([&] { rc = RfcIsValidHandle(0, &rec); }), "<* RfcIsValidHandle: returns 18:RFC_INVALID_HANDLE\n");
    EXPECT_EQ(rc, RFC_INVALID_HANDLE);
    EXPECT_EQ(rec.group, RFC_ERROR_PROGRAM);
    EXPECT_STREQ(rec.key, "RFC_ERROR_PROGRAM");
    EXPECT_STREQ(rec.message, "RFC_INVALID_HANDLE");

    memset(&rec, 'x', sizeof rec);
    EXPECT_EQ(Traced([&] { rc = RfcIsValidHandle(h, &rec); }), "");
    EXPECT_EQ(rc, RFC_OK);
    EXPECT_EQ(rec.group, 0);
    EXPECT_EQ(rec.key[0], 0);
    EXPECT_EQ(rec.message[sizeof rec.message - 1], 0);

    cntl(h)->ioflags |= RFC_IO_BROKEN;
    EXPECT_EQ(Traced([&] { rc = RfcIsValidHandle(h, &rec); }), "");
    EXPECT_EQ(rc, RFC_CLOSED);
    EXPECT_STREQ(rec.message, "RFC_CLOSED");
    EXPECT_EQ(RfcIsValidHandle(h, nullptr), RFC_CLOSED);

    cntl(traced)->ioflags |= RFC_IO_BROKEN;
    EXPECT_EQ(Traced([&] { rc = RfcIsValidHandle(traced, nullptr); }),
              "\n>>> RfcIsValidHandle...\n<* RfcIsValidHandle: returns 6:RFC_CLOSED\n");
}

// A damaged storage block is reported (1, the record, a trace line) and a
// sound storage clears the record.
TEST_F(RfcApi, HealthCheck)
{
    RFC_LAST_ERROR_EX rec;
    memset(&rec, 'x', sizeof rec);
    EXPECT_EQ(RfcHealthCheck(&rec), 0);
    EXPECT_EQ(rec.group, 0);
    EXPECT_EQ(rec.key[0], 0);

    auto *block = (unsigned char *)ab_resize(nullptr, 0, 0, "test", 8, 0);
    ASSERT_NE(block, nullptr);
    block[8] = 0;  // the guard byte behind the data
    int rc = 0;
    EXPECT_EQ(Traced([&] { rc = RfcHealthCheck(&rec); }), "RfcHealthCheck RSTG_DEFECT\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_PROGRAM);
    EXPECT_STREQ(rec.key, "RFC_ERROR_PROGRAM");
    EXPECT_STREQ(rec.message, "RSTG_DEFECT");
    EXPECT_EQ(RfcHealthCheck(nullptr), 1);
    block[8] = RSTG_GUARD;
    ab_storfree(block, RSTG_FREE_ONE);
    EXPECT_EQ(RfcHealthCheck(nullptr), 0);
}

TEST_F(RfcApi, StringsAndByteStrings)
{
    char *s = RfcAllocString(5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s, 6), std::string(6, '\0'));
    RfcFreeString(s);
    RfcFreeString(nullptr);

    RFC_XSTRING x = {0, nullptr};
    EXPECT_EQ(RfcResizeXString(&x, 0), RFC_OK);
    EXPECT_EQ(x.length, 0u);
    EXPECT_EQ(x.content, nullptr);
    ASSERT_EQ(RfcResizeXString(&x, 4), RFC_OK);
    EXPECT_EQ(x.length, 4u);
    memcpy(x.content, "abcd", 4);
    ASSERT_EQ(RfcResizeXString(&x, 8), RFC_OK);
    EXPECT_EQ(x.length, 8u);
    EXPECT_EQ(std::string((char *)x.content, 4), "abcd");
    ASSERT_EQ(RfcResizeXString(&x, 2), RFC_OK);
    EXPECT_EQ(std::string((char *)x.content, 2), "ab");
    EXPECT_EQ(RfcResizeXString(&x, -1), RFC_MEMORY_INSUFFICIENT);
    EXPECT_EQ(x.length, 0u);
    ASSERT_NE(x.content, nullptr) << "the buffer stays until freed";
    EXPECT_EQ(RfcResizeXString(&x, 0), RFC_OK);
    EXPECT_EQ(x.content, nullptr);
}

namespace {

// An application allocator that refuses its n-th allocation and counts the
// blocks it holds.
struct FailingAllocator {
    static int calls, failAt, live;
    static void *fn(void *old, size_t size)
    {
        if (size == 0) {
            if (old != nullptr)
                live--;
            free(old);
            return nullptr;
        }
        if (old == nullptr) {
            if (++calls == failAt)
                return nullptr;
            void *p = malloc(size);
            if (p != nullptr)
                live++;
            return p;
        }
        return realloc(old, size);
    }
};
int FailingAllocator::calls, FailingAllocator::failAt, FailingAllocator::live;

} // namespace

// The parameter space: names kept terminated, values copied, the caller's
// import buffer left alone, the library's freed once fetched or with the
// space; every failed allocation gives 11 (null for the space) and leaves
// nothing behind.
TEST_F(RfcApi, ParameterSpace)
{
    RFC_ENV env = {nullptr, FailingAllocator::fn};
    RfcEnvironment(&env);
    ItHandle table = ItCreate("T", 10, 0);
    char callers[4] = {};
    bool completed = false;
    for (int failAt = 1; !completed && failAt < 50; failAt++) {
        FailingAllocator::calls = 0;
        FailingAllocator::failAt = failAt;
        FailingAllocator::live = 0;
        int failures = 0;
        RFC_PARAM_SPACE *s = RfcAllocParamSpace(2, 3, 1);
        auto step = [&](RFC_RC rc) {
            if (rc == RFC_MEMORY_INSUFFICIENT)
                failures++;
            else
                EXPECT_EQ(rc, RFC_OK) << "allocation " << failAt;
        };
        if (s == nullptr) {
            failures++;
        } else {
            step(RfcAddExportParam(s, 0, "EXPORT", 3, RFCTYPE_CHAR, 4, "abcd"));
            step(RfcAddExportParam(s, 1, "AB", 10, RFCTYPE_CHAR, 2, nullptr));
            step(RfcAddImportParam(s, 0, "IMP", 3, RFCTYPE_CHAR, 4, callers));
            step(RfcDefineImportParam(s, 1, "DEF", 3, RFCTYPE_INT, 4));
            step(RfcDefineImportParam(s, 2, "NEVER", 5, RFCTYPE_CHAR, 100));
            step(RfcAddTable(s, 0, "TAB", 3, RFCTYPE_CHAR, 10, table));
            step(RfcAddExportParam(s, 0, "AGAIN", 5, RFCTYPE_CHAR, 2, "zz"));
            if (failures == 0) {
                EXPECT_STREQ(s->exports[0].name, "AGAIN");
                EXPECT_EQ(memcmp(s->exports[0].addr, "zz", 2), 0);
                EXPECT_EQ(s->exports[1].nlen, 10u);
                EXPECT_EQ(memcmp(s->exports[1].name, "AB\0\0\0\0\0\0\0\0", 11), 0) << "terminated, no over-read";
                EXPECT_EQ(s->exports[2].name, nullptr) << "the list ends after its count";
                EXPECT_EQ(s->imports[0].addr, callers);
                EXPECT_EQ(s->imports[3].name, nullptr);
                EXPECT_EQ(s->tables[0].itmode, (unsigned)RFC_ITMODE_BYREFERENCE);
                EXPECT_EQ(RfcGetTableHandle(s, 0), table);
                EXPECT_EQ(RfcGetTableHandle(s, 1), nullptr);
                memcpy(s->imports[1].addr, "\x01\x02\x03\x04", 4);
                char got[4] = {};
                EXPECT_EQ(RfcGetImportParam(s, 1, got), RFC_OK);
                EXPECT_EQ(memcmp(got, "\x01\x02\x03\x04", 4), 0);
                EXPECT_EQ(s->imports[1].addr, nullptr) << "fetched and freed";
                EXPECT_EQ(RfcGetImportParam(s, 1, got), RFC_FAILURE);
                memcpy(callers, "call", 4);
                EXPECT_EQ(RfcGetImportParam(s, 0, got), RFC_OK);
                EXPECT_EQ(memcmp(got, "call", 4), 0);
                EXPECT_EQ(s->imports[0].addr, callers) << "the caller's buffer stays the caller's";
                completed = true;
            }
            EXPECT_EQ(RfcFreeParamSpace(s), RFC_OK);
        }
        EXPECT_EQ(failures, completed ? 0 : 1) << "allocation " << failAt;
        EXPECT_EQ(FailingAllocator::live, 0) << "allocation " << failAt << ": blocks left behind";
    }
    EXPECT_TRUE(completed);
    rstg_set_alloc_f(nullptr);
    ItDelete(table);

    // Indexes out of range, a null space, a define without length.
    RFC_PARAM_SPACE *s = RfcAllocParamSpace(0, 1, 0);
    ASSERT_NE(s, nullptr);
    char b[4];
    EXPECT_EQ(RfcAddExportParam(s, 0, "E", 1, RFCTYPE_CHAR, 1, "e"), RFC_FAILURE);
    EXPECT_EQ(RfcAddImportParam(s, 1, "I", 1, RFCTYPE_CHAR, 1, b), RFC_FAILURE);
    EXPECT_EQ(RfcDefineImportParam(s, 0, "I", 1, RFCTYPE_CHAR, 0), RFC_FAILURE);
    EXPECT_EQ(RfcGetImportParam(s, 0, b), RFC_FAILURE) << "no buffer";
    EXPECT_EQ(RfcGetImportParam(s, 5, b), RFC_FAILURE);
    EXPECT_EQ(RfcAddTable(s, 0, "T", 1, RFCTYPE_CHAR, 1, nullptr), RFC_FAILURE);
    EXPECT_EQ(RfcAddImportParam(s, 0, nullptr, 0, RFCTYPE_CHAR, 1, b), RFC_OK);
    EXPECT_EQ(s->imports[0].name, nullptr) << "a null name is stored as null";
    EXPECT_EQ(RfcDefineImportParam(s, 0, "I", 1, RFCTYPE_CHAR, 4), RFC_OK);
    EXPECT_EQ(RfcGetImportParam(s, 0, nullptr), RFC_FAILURE);
    EXPECT_EQ(RfcFreeParamSpace(s), RFC_OK);
    EXPECT_EQ(RfcFreeParamSpace(nullptr), RFC_FAILURE);
    EXPECT_EQ(RfcAddExportParam(nullptr, 0, "E", 1, RFCTYPE_CHAR, 1, "e"), RFC_FAILURE);
    EXPECT_EQ(RfcGetTableHandle(nullptr, 0), nullptr);
}
