// The built-in system function modules that every server connection of the
// library answers by itself (the function registry installs them, abrfc.h);
// the transactional ones are in rfctrfc.h.
// Each takes the connection of the incoming call, reads the call's
// parameters with RfcGetData and answers it; its result is the dispatcher's
// (RFC_OK when the call was served).
#ifndef RFCSYSFN_H
#define RFCSYSFN_H

#include <signal.h>

#include "rfcapi.h"

int rfcsys_system_info(RFC_CONN_HANDLE handle);
int rfcsys_create_instance(RFC_CONN_HANDLE handle);
int rfcsys_invoke(RFC_CONN_HANDLE handle);
int rfcsys_ping(RFC_CONN_HANDLE handle);
int rfcsys_ping2(RFC_CONN_HANDLE handle);
int rfcsys_docu(RFC_CONN_HANDLE handle);
// With the SAPGUI support (rfcgui.cpp).
int rfcsys_start_gui(RFC_CONN_HANDLE handle);
// Reached only when the application enabled the module
// (RfcAllowRegServerProperty); the registry refuses it otherwise.
int rfcsys_set_reg_server_property(RFC_CONN_HANDLE handle);
int rfcsys_start_program(RFC_CONN_HANDLE handle);

// The command of an RFC_START_PROGRAM call as it would start (nothing
// starts here): without its blanks at either end, allowed by the
// application's list, its environment reference expanded and, for a
// registered server asked not to use its own gateway (reg_server 'Y',
// use_gwhost 'N'), the word after " -g" replaced by the partner's host.
// 0 with the command in `out`, or 1 with the text for the partner in
// `error`.
enum { RFC_START_COMMAND_MAX = 511, RFC_START_ERROR_MAX = 255 };
int rfcStartCommand(const char *command, char reg_server, char use_gwhost, const char *partner_host,
                    char out[RFC_START_COMMAND_MAX + 1], char error[RFC_START_ERROR_MAX + 1]);
// The words of a command for RfcExecProgram, split in place: their count
// (argv ends with a null), or -1 for more than RFC_EXEC_WORDS_MAX words.
enum { RFC_EXEC_WORDS_MAX = 64 };
int rfcExecWords(char *command, char *argv[RFC_EXEC_WORDS_MAX + 1]);

// The child-exit signal at its default and blocked while a starter waits
// for its own child (the SAPGUI front end, the child of RfcExecProgram), so
// that no handler of the application reaps that child first and no ignoring
// disposition throws its status away; Leave puts back the disposition
// first, then the mask: a signal held back meanwhile goes to the
// application's handler then, or is dropped when it ignores the signal.
struct RfcChildSignals {
    struct sigaction action;
    sigset_t mask;
};
void rfcChildSignalsEnter(RfcChildSignals *s);
void rfcChildSignalsLeave(const RfcChildSignals *s);

#endif
