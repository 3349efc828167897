// SNC protection of CPI-C conversations: settings, and the least form of
// the session operations (they fail closed).
#include "cpicsnc.h"

#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpicsupp.h"
#include "gwtools.h"

#define MODULE "cpicsnc"

int snc_initialized;

// ---- settings ----

// A setting from the kept argument vector (prefix "NAME=") or the
// environment (NAME), with where it came from.
static const char *lookup(const char *name, unsigned char fromCommandLine, bool environment, const char **source)
{
    if (fromCommandLine) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "%s=", name);
        const char *v = StSearchPar(prefix, 0);
        if (v != nullptr) {
            *source = "from cmdline";
            return v;
        }
    }
    if (environment) {
        const char *v = getenv(name);
        if (v != nullptr) {
            *source = "from env";
            return v;
        }
    }
    return nullptr;
}

// A name into its field of the block; a name that does not fit whole is
// not taken (a cut name would be another identity).
static void take_name(CPIC_CONVERSATION *conv, int offset, const char *name, unsigned char fromCommandLine,
                      bool environment)
{
    static const char fn[] = "STISncGetEnv";
    char *field = (char *)conv->snc_data + offset;
    if (field[0] != 0)
        return;
    const char *source = nullptr;
    const char *v = lookup(name, fromCommandLine, environment, &source);
    if (v == nullptr)
        return;
    if (strlen(v) >= SNC_DATA_NAME_LN) {
        CPIC_TRC_ERR(MODULE, "%s: %s %s too long, not taken", fn, name, source);
        return;
    }
    memcpy(field, v, strlen(v) + 1);
    CPIC_TRC(2, "%s: %s %s: %s\n", fn, name, source, v);
}

static bool take_number(const char *name, unsigned char fromCommandLine, long *out)
{
    const char *source = nullptr;
    const char *v = lookup(name, fromCommandLine, true, &source);
    if (v == nullptr)
        return false;
    *out = strtol(v, nullptr, 10);
    CPIC_TRC(2, "%s: %s %s: %s\n", "STISncGetEnv", name, source, v);
    return true;
}

int STSncCheckMode(unsigned char mode)
{
    if (mode <= 2)
        return 0;
    char value[16];
    snprintf(value, sizeof value, "0x%X", mode);
    CPIC_SLOG("S97", "STSncCheckMode", "wrong sncmode", "%s", value);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "STSncCheckMode", "snc_mode", value);
    return CM_PARAMETER_ERROR;
}

int STSncCheckQOP(unsigned char qop) { return qop <= 3 || qop == 8 || qop == 9 ? 0 : CM_PARAMETER_ERROR; }

int STISncGetEnv(CPIC_CONVERSATION *conv, unsigned char fromCommandLine, unsigned char libraryFromEnvironment)
{
    static const char fn[] = "STISncGetEnv";
    unsigned char *d = conv->snc_data;
    if (d == nullptr)
        return CM_PRODUCT_SPECIFIC_ERROR;
    long n;
    if (d[SNC_DATA_MODE] == 2 && take_number("SNC_MODE", fromCommandLine, &n))
        d[SNC_DATA_MODE] = (unsigned char)n;
    if (STSncCheckMode(d[SNC_DATA_MODE]) != 0) {
        CPIC_TRC(2, "%s: invalid mode (%d)\n", fn, d[SNC_DATA_MODE]);
        return CM_PARAMETER_ERROR;
    }
    if (d[SNC_DATA_MODE] == 0)
        return 0;
    take_name(conv, SNC_DATA_PARTNER, "SNC_PARTNERNAME", fromCommandLine, true);
    take_name(conv, SNC_DATA_MYNAME, "SNC_MYNAME", fromCommandLine, true);
    take_name(conv, SNC_DATA_LIB, "SNC_LIB", fromCommandLine, libraryFromEnvironment != 0);
    if (d[SNC_DATA_QOP] == 0 && take_number("SNC_QOP", fromCommandLine, &n))
        d[SNC_DATA_QOP] = (unsigned char)n;
    if (d[SNC_DATA_ROLE] == 0) {
        const char *source = nullptr;
        const char *v = lookup("SNC_ROLE", fromCommandLine, true, &source);
        if (v != nullptr) {
            d[SNC_DATA_ROLE] = strcmp(v, "INITIATOR") == 0 ? 1 : (unsigned char)strtol(v, nullptr, 10);
            CPIC_TRC(2, "%s: SNC_ROLE %s: %s\n", fn, source, v);
        }
    }
    return 0;
}

// ---- sessions ----

// Sessions are not built: whatever asks for one is refused.
static int not_available(const char *function)
{
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_NOT_AVAILABLE, function);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

int STISncSetUpInit(CPIC_CONVERSATION *conv, const char *, int)
{
    conv->snc_state = 2;
    conv->snc_hdl = nullptr;
    if (conv->snc_data == nullptr || conv->snc_data[SNC_DATA_MODE] == 0)
        return 0;
    return STISncInit(conv, 1);
}

int STISncSetUpAccp(CPIC_CONVERSATION *conv) { return STISncInit(conv, 2); }

int STISncInit(CPIC_CONVERSATION *conv, unsigned char)
{
    if (conv->snc_state == 1)
        return 0;
    return not_available("STISncInit");
}

int STISncOut(unsigned char *, CPIC_CONVERSATION *, unsigned char *, void *, int, void **out, int *outLength,
              unsigned char *, CM_RETURN_CODE *rc)
{
    *out = nullptr;
    *outLength = 0;
    *rc = not_available("STISncOut");
    return *rc;
}

int STISncIn(unsigned char *, CPIC_CONVERSATION *, unsigned char *, void *, int, void **out, int *outLength,
             CM_RETURN_CODE *rc)
{
    *out = nullptr;
    *outLength = 0;
    *rc = not_available("STISncIn");
    return *rc;
}

int STISncDone(CPIC_CONVERSATION *conv)
{
    conv->snc_hdl = nullptr;
    conv->snc_state = 2;
    return 0;
}

// ---- queries ----

static CPIC_CONVERSATION *query_conv(const char *function, const unsigned char *convId, int funcNo,
                                     CM_RETURN_CODE *rc)
{
    STITraceHeader(function, convId);
    return STIEnter(convId, funcNo, false, rc);
}

CM_RETURN_CODE SAP_CMSNCMODE(const unsigned char *convId, unsigned char *mode, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMSNCMODE";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    CPIC_CONVERSATION *conv = query_conv(fn, convId, CM_SNCMODE, rc);
    if (conv == nullptr)
        return *rc;
    if (mode != nullptr)
        *mode = 2;
    if (conv->snc_state == 1) {
        if (mode != nullptr)
            *mode = 1;
        CPIC_TRC(2, "%s: snc mode : ON\n", fn);
    } else if (conv->snc_state == 2) {
        if (mode != nullptr)
            *mode = 0;
        CPIC_TRC(2, "%s: snc mode : OFF\n", fn);
    } else {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_INV_STATE, fn, (int)conv->snc_state);
        *rc = CM_PARAMETER_ERROR;
    }
    return *rc;
}

static CM_RETURN_CODE peer_query(const char *function, int funcNo, const unsigned char *convId, CM_RETURN_CODE *rc)
{
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    CPIC_CONVERSATION *conv = query_conv(function, convId, funcNo, rc);
    if (conv == nullptr)
        return *rc;
    char id[9];
    if (conv->snc_state == 2) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_DISABLED, SAP_CMPRCONVID(convId, id), my_TP_name);
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
    } else if (conv->snc_hdl == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_INV_HANDLE, SAP_CMPRCONVID(convId, id));
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
    } else {
        *rc = not_available(function);
    }
    return *rc;
}

CM_RETURN_CODE SAP_CMSNCNAME(const unsigned char *convId, char *, int, CM_RETURN_CODE *rc)
{
    return peer_query("SAP_CMSNCNAME", CM_SNCNAME, convId, rc);
}

CM_RETURN_CODE SAP_CMACLKEY(const unsigned char *convId, void *, int, int *, CM_RETURN_CODE *rc)
{
    return peer_query("SAP_CMACLKEY", CM_ACLKEY, convId, rc);
}

static CM_RETURN_CODE conversion(const char *function, CM_RETURN_CODE *rc)
{
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    *rc = CM_OK;
    CPIC_TRC(2, "\n********* %s *********\n", function);
    if (cpic_max_conv == -1 && STInitGlobals(rc, 0) != 0)
        return *rc;
    *rc = not_available(function);
    return *rc;
}

CM_RETURN_CODE SAP_CMNAMETOACLKEY(const char *, const char *, void *, int, int *, CM_RETURN_CODE *rc)
{
    return conversion("SAP_CMNAMETOACLKEY", rc);
}

CM_RETURN_CODE SAP_CMACLKEYTONAME(const char *, const void *, int, char *, int, CM_RETURN_CODE *rc)
{
    return conversion("SAP_CMACLKEYTONAME", rc);
}
