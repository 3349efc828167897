// Runtime errors: per-thread variable texts and the exit through the hook.
#include "abrabax.h"

#include "sapthr.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Collects variable texts in one block per thread and hands them to a process-wide hook when a
// runtime error ends the process. ab_rx_get_pvar creates the thread key and the block on first
// use, ab_rx_var_fmt fills the slots, and ab_rabax reads them, so the texts must be set in the
// raising thread beforehand.
static RabaxExitHookFn ab_rabax_hook;
static ThrKey ab_rabax_key = THR_INVALID_KEY;

static void ab_rabax_release(void *p) { ab_rabax_free((RabaxVars *)p); }

RabaxVars *ab_rx_get_pvar()
{
    if (ab_rabax_key == THR_INVALID_KEY && ThrKeyGet(&ab_rabax_key, ab_rabax_release) != THR_ERR_OK)
        return nullptr;
    RabaxVars *v = (RabaxVars *)ThrKeyVarGet(&ab_rabax_key);
    if (v != nullptr)
        return v;
    // Plain malloc: the storage allocator raises runtime errors itself.
    v = (RabaxVars *)calloc(1, sizeof(RabaxVars));
    if (v == nullptr)
        return nullptr;
    // A block that cannot be tied to the thread would never be found again, so it is freed at
    // once.
    if (ThrKeyVarSet(&ab_rabax_key, v) != THR_ERR_OK) {
        free(v);
        return nullptr;
    }
    return v;
}

void ab_rx_var_fmt(int n, const char *fmt, ...)
{
    if (n < 1 || n > AB_RX_VAR_COUNT || fmt == nullptr)
        return;
    RabaxVars *v = ab_rx_get_pvar();
    if (v == nullptr)
        return;
    char buf[AB_RX_VAR_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // An empty result or a format error leaves the earlier text of the slot in place.
    if (len <= 0)
        return;
    size_t kept = strlen(buf);       // vsnprintf cut it at 200 characters
    RabaxVar &slot = v->var[n - 1];
    memcpy(slot.text, buf, kept + 1);
    slot.len = (uint32_t)kept;
}

void ab_rabax(const char *function, const char *name, int line, const char *module)
{
    RabaxVars *v = ab_rx_get_pvar();
    if (v != nullptr) {
        if (ab_rabax_hook != nullptr) {
            const char *vars[AB_RX_VAR_COUNT];
            for (int i = 0; i < AB_RX_VAR_COUNT; i++) {
                const RabaxVar &s = v->var[i];
                // Empty slots become "", so the hook gets nine usable pointers.
                vars[i] = (s.len != 0 && s.text[0] != '\0') ? s.text : "";
            }
            ab_rabax_hook(function ? function : "", name ? name : "", line,
                          module ? module : "", vars, AB_RX_VAR_COUNT);
        }
        // The texts point into the block, so it may go only after the hook has returned; a hook
        // must copy what it keeps.
        ab_rabax_free(v);
    }
    exit(-1);
}

RabaxExitHookFn ab_RabaxExitHook(RabaxExitHookFn hook)
{
    RabaxExitHookFn old = ab_rabax_hook;
    ab_rabax_hook = hook;
    return old;
}

void ab_rabax_free(RabaxVars *vars)
{
    if (ab_rabax_key == THR_INVALID_KEY)
        return;
    if (vars == nullptr)
        vars = (RabaxVars *)ThrKeyVarGet(&ab_rabax_key);
    if (vars == nullptr)
        return;
    // Clears the thread's value first, so that no later lookup finds the freed block.
    if (ThrKeyVarGet(&ab_rabax_key) == vars)
        ThrKeyVarSet(&ab_rabax_key, nullptr);
    free(vars);
}

int ab_rabax_pro_exit()
{
    return ThrKeyDel(&ab_rabax_key);
}

void ab_rx_tptr(...) {}
void ab_rx_load(...) {}
void ab_rx_set(...) {}
void ab_RabaxHook(...) {}
