// SAP: one RFC connection of the gateway with the table of the function
// modules served on it. The server form registers the program at the SAP
// gateway and is polled for calls; the client form logs on to the SAP system
// and calls function modules there. Every RFC call made through it is logged
// with its return code.
//
// A long-running gateway must outlive its partners: a registration that the
// gateway ends (or a caller that breaks a call) is dropped and made anew on a
// fresh handle at growing intervals, and a client connection that fails is
// opened again the same way. Only a failure at start-up ends the process
// (status 1, after the RFC error record).
#ifndef TARVEX_SAP_H
#define TARVEX_SAP_H

#include <stdio.h>

#include <string>

#include "dictionary.h"
#include "rfcapi.h"
#include "str.h"

class RFCObject;

// Function-module name -> the object serving it. The values are not owned.
class RfcDict : public fxTypedDictionary<RfcDict, fxStr, RFCObject*> {
public:
    using fxTypedDictionary::fxTypedDictionary;
    char const* className() const override { return "RfcDict"; }

protected:
    int compareKeys(void const* a, void const* b) const override;
};
// Its iterator: empty, or over a dictionary given by reference or pointer.
class RfcDictIter : public fxTypedDictIter<fxStr, RFCObject*> {
public:
    using fxTypedDictIter::fxTypedDictIter;
    using fxTypedDictIter::operator=;
    explicit RfcDictIter(RfcDict* d)
    {
        if (d != nullptr)
            *this = *d;
    }
};

class SAP {
public:
    // The printf-like logger every gateway message goes through: one line a
    // call. The C library's printf until main installs its own.
    static int (*logger)(char const* format, ...);

    // Mask that stands for the whole password wherever a connect string is
    // logged; it tells neither the password nor its length.
    static char const passwordMask[];

    explicit SAP(char const* destination);
    SAP(char const* destination, char const* client, char const* user, char const* password);
    // A connection object without a connection, which never opens one:
    // every RFC call on it fails. It lets the SAPconnect objects be driven
    // without an RFC partner (the fuzz targets do).
    SAP();
    ~SAP();
    SAP(SAP const&) = delete;
    SAP& operator=(SAP const&) = delete;

    bool bind(char const* name, RFCObject* obj);
    void remove(char const* name, RFCObject* obj);
    RFCObject* lookup(char const* name) const;

    bool rfcWaiting();
    bool dispatch();
    RFC_RC receive(RFC_PARAMETER* params, RFC_TABLE* tables);
    RFC_RC send(RFC_PARAMETER* params, RFC_TABLE* tables);
    RFC_RC exception(char const* name);
    RFC_RC call(char const* function, RFC_PARAMETER* params, RFC_TABLE* tables);
    void log_attributes(FILE* stream);

    // The connection is broken (or its registration ended): the handle is
    // closed and forgotten. A server connection registers again from the
    // next poll, a client connection is opened again by reopen().
    void drop(char const* what, int rc);
    // Server form: one registration attempt, when the back-off allows it.
    bool renew();
    // Client form: one logon attempt; false with the reason logged.
    bool reopen();
    bool isOpen() const { return handle != 0; }
    bool isServer() const { return server; }
    RFC_CONN_HANDLE getHandle() const { return handle; }
    // The destination the connection was made for (its saprfc.ini entry).
    fxStr const& getDestination() const { return destination; }
    // Seconds until the next renewal attempt may run (0: now).
    unsigned renewDelay() const { return delay; }

    // The connect string with every value quoted; the password is given as
    // `password` (the mask when logging). False when a value holds a '"'
    // (it would end the quotes early) with the field named in `why`.
    static bool connectString(std::string& out, char const* destination, char const* client, char const* user,
                              char const* password, std::string& why);

private:
    RFC_CONN_HANDLE handle = 0;
    RfcDict functions;
    bool waiting = false;

    bool server;
    bool started = false;                   // start-up is over: failures are no longer fatal
    fxStr destination;
    std::string client, user, password;     // client form, kept for reopening
    // Renewal of a lost registration or a failed client connection:
    // attempts 1, 2, 4 ... 60 seconds apart.
    unsigned delay = 0;
    long long nextTry = 0;                  // monotonic seconds

    RFC_CONN_HANDLE accept();
    RFC_CONN_HANDLE open(RFC_LAST_ERROR_EX& error);
    void backOff();
};

// Prints the last RFC error record (or the one given) to standard error and
// ends the process with status 1.
[[noreturn]] void rfc_error(char const* what, RFC_LAST_ERROR_EX const* record = nullptr);
// Prints an RFC error record in the same form without ending the process.
void rfc_print_error(char const* what, RFC_LAST_ERROR_EX const& record);
// Length of a blank-padded field without its trailing white space; at
// least 1 (the first byte always counts).
int real_len(char const* field, int size);
// Decimal value of a numeric text field (size below 1024); leading blanks
// are skipped and a field without digits is 0. A value beyond the range of
// int gives -1.
int get_int(char const* field, int size);

#endif
