// Logon groups (LG): asks the message server for the active application
// servers and the logon-group favourites (the application server that suits
// each group best, kept as text entries of the message server's storage
// area), and for the SNC name of an application server. The lists are kept
// until LgReset or the next fetch of the same kind.
//
// Results: 0 or an LG code (-1 to -7, -101 for a failure of the
// message-server layer whose code LgErrSet records).
#ifndef LG_H
#define LG_H

#include "ad.h"
#include "ms.h"

#define LG_OK 0
#define LGEINTERN (-1)
#define LGENOMEM (-2)
#define LGEINVAL (-3)
#define LGETIMEOUT (-4)
#define LGENOSNC (-5)
#define LGENOGROUP (-6)
#define LGENOSERVER (-7)
#define LGEMSLAYER (-101)

#define LG_COMPNAME "LG"
#define LG_COMPVERSION 5
#define LG_ICNAME_LN 20
#define LG_VERSION 5
#define LG_CLFAV_LN 60
#define LG_EYECAT "LG_EYECAT"
#define LG_EYECAT_LN 9
#define LG_SNC_LN 256
#define LGP_TIMEOUT 1

// One application server, made from a client entry of the client list.
struct LG_ASENTRY {
    char name[21];
    char host[21];
    char addr[32];   // dotted IPv4 text
    char serv[21];
    char port[12];   // decimal
    char types[41];  // "DIA VB ..." for the type bits
};
struct LG_ASENTRY_SNC {
    LG_ASENTRY e;
    char snc[LG_SNC_LN];
};
// One logon-group favourite.
struct LG_CLENTRY {
    char name[21];
    char addr[32];  // dotted IPv4 text of the favourite application server
    char port[12];  // decimal
    char text[5];
};
struct LG_CLENTRY_SNC {
    LG_CLENTRY e;
    char snc[LG_SNC_LN];
};
static_assert(sizeof(LG_ASENTRY) == 148 && sizeof(LG_ASENTRY_SNC) == 404, "application-server entries");
static_assert(sizeof(LG_CLENTRY) == 70 && sizeof(LG_CLENTRY_SNC) == 326, "logon-group entries");

int LgSetParam(int param, int value);
int LgGetParam(int param, int *value);
int LgApplSrvInfo(const char *msHost, const char *msService, LG_ASENTRY **servers, int *serverCount,
                  LG_CLENTRY **groups, int *groupCount);
int LgApplSrvInfoWithSnc(const char *msHost, const char *msService, LG_ASENTRY_SNC **servers, int *serverCount,
                         LG_CLENTRY_SNC **groups, int *groupCount);
int LgGroupToAdrSnc(const char *msHost, const char *msService, const char *ignored, const char *group, char **host,
                    char **service, char **sncName);
int LgAdrToSncName(const char *msHost, const char *msService, const char *ignored, const char *host,
                   const char *service, char **sncName);
int LgApplSrvSncname(const char *msHost, const char *msService, const char *ignored, const char *applServer,
                     char **sncName);
int LgGetGroup(const char *group, const void *block, unsigned length, unsigned *addr, unsigned short *port,
               char *text);
int LgErrSet(int code);
const char *LgTxt(int code);
int LgReset(void);

// Layer-internal steps, open to the tests.
int LgIAsList(LG_ASENTRY **entries, int *count);
int LgIClList(LG_CLENTRY **entries, int *count);
// The favourites of an answer block into the cached group list.
int LgIClListParse(const void *block, unsigned length, LG_CLENTRY **entries, int *count);
void LgIFillAsList(LG_ASENTRY *target, const MSXXLIST *source);

#endif
