// SAP: the gateway's RFC connections, their function dictionary, and the
// helpers for the blank-padded fields of SAP structures.
#include "sap.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sapconnect.h"

int (*SAP::logger)(char const* format, ...) = printf;
char const SAP::passwordMask[] = "********";

int RfcDict::compareKeys(void const* a, void const* b) const
{
    return strcmp(*static_cast<fxStr const*>(a), *static_cast<fxStr const*>(b));
}

static long long monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec;
}

// Intervals of renewal attempts: 1, 2, 4 ... seconds, never more than this.
static unsigned const maxRenewDelay = 60;

SAP::SAP(char const* dest)
    : server(true)
    , destination(dest)
{
    handle = accept();
    if (handle == 0)
        rfc_error("RfcOpen");
    log_attributes(stdout);
    started = true;
}

SAP::SAP(char const* dest, char const* clientArg, char const* userArg, char const* passwordArg)
    : server(false)
    , destination(dest)
    , client(clientArg)
    , user(userArg)
    , password(passwordArg)
{
    RFC_LAST_ERROR_EX error;
    handle = open(error);
    if (handle == 0)
        rfc_error("RfcOpen", &error);
    log_attributes(stdout);
    started = true;
}

SAP::SAP()
    : server(false)
    , started(true)
{
}

SAP::~SAP()
{
    functions.cleanup();
    // The password stays in memory no longer than the connection object.
    if (!password.empty())
        memset(password.data(), 0, password.size());
}

RFC_CONN_HANDLE SAP::accept()
{
    logger("<==  RfcAccept                rfc_handle = ");
    std::string d(destination);
    char dFlag[] = "-D";
    char* argv[] = { dFlag, d.data(), nullptr };
    RFC_CONN_HANDLE h = RfcAccept(argv);
    logger("%u", h);
    return h;
}

bool SAP::connectString(std::string& out, char const* dest, char const* clientArg, char const* userArg,
                        char const* passwordArg, std::string& why)
{
    struct {
        char const* key;
        char const* value;
    } const values[] = {
        { "DEST", dest }, { "CLIENT", clientArg }, { "USER", userArg }, { "PASSWD", passwordArg },
    };
    out.clear();
    for (auto const& v : values) {
        // Inside the quotes a value may hold blanks and separators, but a
        // quote of its own would end them and let the rest pass as keys.
        if (strchr(v.value, '"') != nullptr) {
            why = std::string(v.key) + " holds a '\"'";
            out.clear();
            return false;
        }
        out += v.key;
        out += "=\"";
        out += v.value;
        out += "\" ";
    }
    out += "LANG=E TRACE=3";
    return true;
}

RFC_CONN_HANDLE SAP::open(RFC_LAST_ERROR_EX& error)
{
    memset(&error, 0, sizeof error);
    // The string with the password itself is the one checked: the mask has
    // no quote, and a password with one would reach the library as an empty
    // string, refused for a reason that is not the real one. Only the
    // field's name is told, never its value.
    std::string cs, why;
    if (!connectString(cs, destination, client.c_str(), user.c_str(), password.c_str(), why)) {
        error.group = RFC_ERROR_PROGRAM;
        strcpy(error.key, "RFC_ERROR_PROGRAM");
        snprintf(error.message, sizeof error.message, "Connect string refused: %s", why.c_str());
        logger("RfcOpenEx refused: %s", why.c_str());
        return 0;
    }
    std::string shown;
    connectString(shown, destination, client.c_str(), user.c_str(), passwordMask, why);
    logger("RfcOpenEx('%s')", shown.c_str());
    RFC_CONN_HANDLE h = RfcOpenEx(cs.c_str(), &error);
    memset(cs.data(), 0, cs.size());
    return h;
}

bool SAP::bind(char const* name, RFCObject* obj)
{
    functions.add(fxStr(name), obj);
    return true;
}

void SAP::remove(char const* name, RFCObject* obj)
{
    fxStr key(name);
    RFCObject** found = functions.find(key);
    if (found != nullptr && *found == obj)
        functions.remove(key);
}

RFCObject* SAP::lookup(char const* name) const
{
    RFCObject** found = functions.find(fxStr(name));
    return found != nullptr ? *found : nullptr;
}

void SAP::backOff()
{
    delay = delay == 0 ? 1 : (delay * 2 > maxRenewDelay ? maxRenewDelay : delay * 2);
    nextTry = monotonicSeconds() + delay;
}

void SAP::drop(char const* what, int rc)
{
    if (handle == 0)
        return;
    if (server)
        logger("ERROR: %s rfc_rc = %d: the registration at the SAP gateway is lost; registering again", what, rc);
    else
        logger("ERROR: %s rfc_rc = %d: the connection to the SAP system is lost; logging on again", what, rc);
    // An aborted handle is closed all the same: that frees it and ends a
    // registration the gateway may still list. Other instances registered
    // under the same program id are left alone.
    RfcClose(handle);
    handle = 0;
    waiting = false;
    delay = 0;
    backOff();
}

bool SAP::renew()
{
    if (handle != 0)
        return true;
    if (monotonicSeconds() < nextTry)
        return false;
    logger("Registering again at the SAP gateway (destination %s)", (char const*) destination);
    RFC_CONN_HANDLE h = accept();
    if (h == 0) {
        RFC_LAST_ERROR_EX error;
        RfcLastErrorEx(&error);
        rfc_print_error("RfcAccept", error);
        backOff();
        logger("ERROR: registration failed; next attempt in %u seconds", delay);
        return false;
    }
    handle = h;
    waiting = false;
    delay = 0;
    logger("Registration renewed");
    log_attributes(stdout);
    return handle != 0;
}

bool SAP::reopen()
{
    if (handle != 0)
        return true;
    if (destination.length() == 0 || monotonicSeconds() < nextTry)
        return false;
    RFC_LAST_ERROR_EX error;
    RFC_CONN_HANDLE h = open(error);
    if (h == 0) {
        rfc_print_error("RfcOpen", error);
        backOff();
        logger("ERROR: logon failed; next attempt in %u seconds", delay);
        return false;
    }
    handle = h;
    delay = 0;
    logger("Logged on again");
    log_attributes(stdout);
    return handle != 0;
}

bool SAP::rfcWaiting()
{
    if (waiting)
        return true;
    waiting = false;
    if (handle == 0 && (!server || !renew()))
        return false;
    int rc = RfcListen(handle);
    if (rc == RFC_OK) {
        waiting = true;
        return true;
    }
    // After these the handle never reports a call again: the partner ended
    // a call's conversation, or the registration failed at the gateway.
    if (rc == RFC_CLOSED || rc == RFC_FAILURE)
        drop("RfcListen", rc);
    return false;
}

bool SAP::dispatch()
{
    logger("SAP::dispatch()");
    waiting = false;
    if (handle == 0)
        return false;
    char name[31] = "";
    int rc = RfcGetNameEx(handle, name);
    logger("<==  RfcGetNameEx              rfc_rc = %d", rc);
    if (rc != RFC_OK) {
        // RFC_SYSTEM_CALLED: the library served one of its own modules.
        // A call that ended or could not be read has ended the registration.
        if (rc == RFC_CLOSED || rc == RFC_FAILURE)
            drop("RfcGetNameEx", rc);
        return false;
    }
    RFCObject* obj = lookup(name);
    if (obj == nullptr) {
        logger("No Function \"%s\" registered", name);
        // The caller waits for an answer: read what the call carries and
        // refuse it, so that the caller goes on and the next call is served.
        RFC_PARAMETER noParams[1] = {};
        RFC_TABLE noTables[1] = {};
        rc = receive(noParams, noTables);
        if (rc != RFC_OK) {
            drop("RfcGetData", rc);
            return false;
        }
        rc = exception("FUNCTION_NOT_AVAILABLE");
        if (rc != RFC_OK)
            drop("RfcRaise", rc);
        return false;
    }
    return obj->rfc_dispatch() == 0;
}

RFC_RC SAP::receive(RFC_PARAMETER* params, RFC_TABLE* tables)
{
    RFC_RC rc = RfcGetData(handle, params, tables);
    logger("<==  RfcGetData              rfc_rc = %d", rc);
    return rc;
}

RFC_RC SAP::send(RFC_PARAMETER* params, RFC_TABLE* tables)
{
    RFC_RC rc = RfcSendData(handle, params, tables);
    logger("<==  RfcSendData              rfc_rc = %d", rc);
    return rc;
}

RFC_RC SAP::exception(char const* name)
{
    logger("RAISING Exception %s", name);
    return RfcRaise(handle, name);
}

RFC_RC SAP::call(char const* function, RFC_PARAMETER* params, RFC_TABLE* tables)
{
    if (handle == 0)
        return RFC_CLOSED;
    RFC_RC rc = RfcCall(handle, function, params, tables);
    logger("<==  RfcCall              rfc_rc = %d", rc);
    if (rc != RFC_OK)
        return rc;
    params[0].name = nullptr;
    char* exc = nullptr;
    // An internal step of the partner is no answer yet: receive again, but
    // not for ever.
    for (int steps = 0;; steps++) {
        rc = RfcReceive(handle, params, tables, &exc);
        logger("<==  RfcReceive          rfc_rc = %d", rc);
        if (rc != RFC_INTERNAL_COM || steps >= RFC_INTERNAL_STEPS_MAX)
            break;
    }
    if (rc == RFC_EXCEPTION)
        logger("SAP EXCEPTION: %s", exc != nullptr ? exc : "");
    return rc;
}

void SAP::log_attributes(FILE* stream)
{
    RFC_CONN_ATTRIBUTES a;
    int rc = RfcGetAttributes(handle, &a);
    fprintf(stream, "\n<==  RfcGetAttributes         rc = %d", rc);
    if (rc != 0) {
        // At start-up the connection is unusable; later the call at hand
        // failed, which its own return code already tells.
        if (!started)
            rfc_error("RfcGetAttributes");
        fprintf(stream, "\n");
        fflush(stream);
        return;
    }
    fprintf(stream, "\n\nAttributes of this RFC connection");
    fprintf(stream, "\n---------------------------------");
    fprintf(stream, "\nDestination            :  %s", a.destination);
    fprintf(stream, "\nMy Host                :  %s", a.own_host);
    if (a.role == 'C' && a.partner_type == 'E')
        fprintf(stream, "\nServer Program Name    :  %s", a.partner_host);
    else if (a.role == 'C' && a.partner_type == 'R')
        fprintf(stream, "\nServer Program ID      :  %s", a.partner_host);
    else
        fprintf(stream, "\nPartner Host           :  %s", a.partner_host);
    fprintf(stream, "\nSystem No.             :  %s", a.system_number);
    fprintf(stream, "\nSystem Name            :  %s", a.system_name);
    fprintf(stream, "\nClient                 :  %s", a.client);
    fprintf(stream, "\nUser                   :  %s", a.user);
    fprintf(stream, "\nLanguage               :  %s", a.language);
    fprintf(stream, "\nISO-Language           :  %s", a.iso_language);
    fprintf(stream, a.trace == 'X' ? "\nRFC Trace              :  ON" : "\nRFC Trace              :  OFF");
    fprintf(stream, "\nMy Codepage            :  %s", a.own_codepage);
    fprintf(stream, "\nPartner Codepage       :  %s", a.partner_codepage);
    if (a.role == 'C')
        fprintf(stream, "\nRFC Role               :  External RFC Client");
    else if (a.own_type == 'E')
        fprintf(stream, "\nRFC Role               :  External RFC Server, started by SAP gateway");
    else
        fprintf(stream, "\nRFC Role               :  External RFC Server, registered at SAP gateway");
    fprintf(stream, "\nRFC Library Release    :  %s", a.own_release);
    if (a.partner_type == '3')
        fprintf(stream, "\nRFC Partner            :  SAP R/3");
    else if (a.partner_type == '2')
        fprintf(stream, "\nRFC Partner            :  SAP R/2");
    else if (a.role != 'C')
        fprintf(stream, "\nRFC Partner            :  External RFC Client");
    else if (a.partner_type == 'E')
        fprintf(stream, "\nRFC Partner            :  External RFC Server, started by SAP gateway");
    else
        fprintf(stream, "\nRFC Partner            :  External RFC Server, registered at SAP gateway");
    fprintf(stream, "\nPartner System Release :  %s", a.partner_release);
    fprintf(stream, "\nR/3 Kernel Release     :  %s", a.kernel_release);
    fprintf(stream, "\nCPI-C Conversation ID  :  %s\n", a.convid);
    fflush(stream);
}

void rfc_print_error(char const* what, RFC_LAST_ERROR_EX const& record)
{
    fprintf(stderr, "\n<==  RfcLastErrorEx\n");
    fprintf(stderr, "\nRFC Call/Exception: %s\n", what);
    fprintf(stderr, "Group       Error group %d\n", record.group);
    fprintf(stderr, "Key         %.*s\n", (int) sizeof record.key, record.key);
    fprintf(stderr, "Message     %.*s\n", (int) sizeof record.message, record.message);
}

void rfc_error(char const* what, RFC_LAST_ERROR_EX const* record)
{
    RFC_LAST_ERROR_EX last;
    if (record == nullptr) {
        memset(&last, 0, sizeof last);
        RfcLastErrorEx(&last);
        record = &last;
    }
    rfc_print_error(what, *record);
    fflush(stdout);
    exit(1);
}

int real_len(char const* field, int size)
{
    int i = size - 1;
    while (i > 0 && isspace((unsigned char) field[i]))
        i--;
    return i + 1;
}

int get_int(char const* field, int size)
{
    assert(size < 1024);
    char copy[1024];
    memcpy(copy, field, (size_t) size);
    copy[size] = '\0';
    errno = 0;
    long v = strtol(copy, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return -1;
    return (int) v;
}
