// Code-page catalogue: the known SAP code pages with their character set and
// family, the conversion matrix of each character set, and the enquiry that
// says whether and how a pair of code pages converts.
#ifndef RSCPF1_H
#define RSCPF1_H

#include <cstdint>

// SAP code page: four ASCII digits (EBCDIC digits are accepted by the enquiry).
typedef char SapCodePage[4];

struct RSCP_CPINFO {
    char codePage[4];
    uint32_t charset;
    uint32_t family;
    uint32_t allowed;  // 1 allowed, 0 refused
};

// Enquiry statuses.
enum {
    RSCPF_NO_TRANSLATION = 0,
    RSCPF_SRC_UNKNOWN = 1,
    RSCPF_SRC_DISALLOWED = 2,
    RSCPF_DST_UNKNOWN = 4,
    RSCPF_NOT_SURE = 11,
    RSCPF_NOT_COMPATIBLE = 16,
    RSCPF_TABLE = 17,
    RSCPF_MULTIBYTE = 19,
    RSCPF_SIMILAR = 32,
    RSCPF_UNIFIED = 64,
};

#define RSCPF_FAMILIES 11
#define RSCPF_CHARSETS 24

// Code-page families.
enum {
    RSCPF_FAM_ISO = 0,
    RSCPF_FAM_EBCDIC = 1,
    RSCPF_FAM_AS400 = 2,
    RSCPF_FAM_MICROSOFT = 3,
    RSCPF_FAM_APPLE = 4,
    RSCPF_FAM_IBMPC = 5,
};

int rscpfacc2_ask_codeconv(const char *from, const char *to, unsigned char **table, const char **description,
                           int unify);
int rscpfacc_ask_codeconv(const char *from, const char *to, unsigned char **table, const char **description);
int rscpfac_ask_codepage(const char *codePage, RSCP_CPINFO **row);
const char *rscpf1et(int status);
const char *rscpf1cst(int charset);
const char *rscpf1mft(int family);
void rscpfsc_stop_codepage(const char *codePage);
int rscpfsp_stop_codepage_pair(const char *from, const char *to);
RSCP_CPINFO *rscpfg1_get_codepage(void);
RSCP_CPINFO *rscpfg2_get_codepage(void);
void ascii_or_ebcdic(char codePage[4]);
void rfccp1_init(void);

// True when the four bytes are ASCII digits (after ascii_or_ebcdic).
bool rscpf_valid_codepage(const char codePage[4]);

#endif
