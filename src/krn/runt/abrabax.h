// Runtime errors: the library's answer to a state it cannot continue from.
// The raising code fills up to nine variable texts, then calls ab_rabax,
// which hands everything to the installed exit hook and ends the process.
#pragma once

#include <cstdint>

enum { AB_RX_VAR_COUNT = 9, AB_RX_VAR_MAX = 200 };

struct RabaxVar {
    char text[AB_RX_VAR_MAX + 1];
    uint32_t len;               // 0 = slot empty
};

// Variable block of the calling thread, slots 1 to 9 at index 0 to 8.
struct RabaxVars {
    RabaxVar var[AB_RX_VAR_COUNT];
};

typedef void (*RabaxExitHookFn)(const char *function, const char *name, int line,
                                const char *module, const char *const *vars, int count);

// Formats variable `n` (1 to 9) of the next runtime error, cut to 200 characters.
void ab_rx_var_fmt(int n, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Raises a runtime error; never returns.
[[noreturn]] void ab_rabax(const char *function, const char *name, int line, const char *module);
// Installs the exit hook (0 removes it); returns the previous one.
RabaxExitHookFn ab_RabaxExitHook(RabaxExitHookFn hook);
// Releases a variable block (or the calling thread's when null).
void ab_rabax_free(RabaxVars *vars);
// Deletes the thread key of the variable blocks at process exit.
int ab_rabax_pro_exit();
// The calling thread's variable block, created on first use; 0 when short of memory.
RabaxVars *ab_rx_get_pvar();

// Preparation steps of a fuller report; they do nothing here.
void ab_rx_tptr(...);         // position and table, when given
void ab_rx_load(...);
void ab_rx_set(...);
void ab_RabaxHook(...);

// Module identification passed to ab_rabax by the raising unit.
#define AB_RX_MODULE __FILE__
