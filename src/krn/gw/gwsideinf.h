// Side-information file: destination blocks of "KEY=value" lines that give a
// CPI-C client its gateway, partner and settings, with defaults from the
// block named COMMON_PART.
//
// File format: lines of at most 255 characters; "#" or "*" in the first column
// starts a comment; a line with the key DEST starts the block of the
// destination it names (or of a numbered range PREFIX_[n-m]), which runs to
// the next DEST line. Only the first block that names a destination counts.
#ifndef GWSIDEINF_H
#define GWSIDEINF_H

#include "cpicerr.h"

// How a value is stored.
enum GW_SI_TYPE {
    GW_SI_TEXT = 1,   // terminated text of at most length characters (area length + 1)
    GW_SI_CHAR = 2,   // one character
    GW_SI_DIGIT = 3,  // one digit, stored as its number in one byte
    GW_SI_INT16 = 4,  // short
    GW_SI_INT32 = 5,  // int
};

// One key of a caller's table; the table ends with a null key. The caller
// sets fromCommon to 0 and assigned to 1 for every value it already has (the
// file never overrides those), else to 0.
struct SIDE_INFO_ENTRY {
    const char *key;
    int keyLength;
    void *value;
    int length;     // in: capacity in characters; after assignment: the stored length
    int type;       // GW_SI_TYPE
    int rawLength;  // length of the value text as found (4 for GW_SI_INT16)
    unsigned char assigned;
    unsigned char fromCommon;
};

#define SI_LINE_MAX 255
#define SI_DEST_LN 8
#define SI_COMMON_PART "COMMON_PART"

// Fills the table from the block of a destination (taken up to its first
// blank, at most 8 characters), then from COMMON_PART. The file is the given
// one, else SIDE_INFO, else "sideinfo"; with keepOpen it stays open between
// calls. 0, 20 (file not openable: 451; destination not found: 472) or 24 (no
// destination: 775), the code also in *rc.
int ReadSideInfo(const char *fileName, const char *dest, SIDE_INFO_ENTRY *table, unsigned char keepOpen,
                 SAP_RETURN_CODE *rc);

// Splits one line in place into key and value: 1 for an assignment, else 0.
int GwIReadSideInfoLine(char **key, char **value, char *line);

// 1 when a DEST value names the destination: equal texts, or PREFIX_k within
// a range PREFIX_[n-m].
int GwIDestFound(const char *dest, const char *destValue);

// Whether a key's value is a secret that no trace may show.
int GwISecretKey(const char *key);

#endif
