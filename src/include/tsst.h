// Terminal and user record of the process (tsstst) and the terminal name.
#pragma once

#include <cstdint>

enum { TSST_UNSET = 1, TSST_SET = 2, TSST_SERVER = 3 };

struct TSSTST {
    int16_t state;      // TSST_UNSET, TSST_SET, TSST_SERVER
    int16_t zero;
    char prog[8];       // program name
    char mode;          // 'D'
    char user[12];
    char tcode[20];     // "noTC" after set-up
    char progfield[40];
    char termtype[2];   // "TT" after set-up, "sa" in server mode
    char zero_char[2];  // '0' and a zero byte
    char client[3];     // "000" by default
    char term[8];
    char osuser[16];
    int32_t pid;
};

extern TSSTST tsstst;
extern int32_t ask_OS_pid; // the last process id ask_OS read

void tsst2init(const char* progname);
void tsst3sa();
void tsst4updpid();
int32_t ask_OS();
void sapgtermname(char term[8]);
