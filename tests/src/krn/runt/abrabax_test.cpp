// Runtime errors: variable texts, the exit hook and the end of the process.
#include "abrabax.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Writes its arguments to stderr, because a death test compares the child's stderr with a pattern.
static void print_hook(const char *function, const char *name, int line, const char *module,
                       const char *const *vars, int count)
{
    // Prints only whether a module text is present, so the expected patterns do not depend on its
    // content.
    fprintf(stderr, "HOOK %s %s %d %s %d", function, name, line,
            module[0] != '\0' ? "mod" : "-", count);
    for (int i = 0; i < count; i++) {
        if (vars[i] == nullptr)
            fprintf(stderr, " NULL");
        fprintf(stderr, " [%s]", vars[i]);
    }
    fprintf(stderr, "\n");
}

TEST(AbRabaxDeath, HookGetsTheVariablesAndTheProcessEndsWith255)
{
    // The statement runs in a child process, so the hook and the variables set there do not reach
    // the other tests. The hook receives nine entries, with unset ones as empty texts. Square
    // brackets are escaped because the pattern is a regular expression.
    EXPECT_EXIT({
        ab_RabaxExitHook(print_hook);
        ab_rx_var_fmt(1, "%s", "one");
        ab_rx_var_fmt(3, "%d", 3);
        ab_rx_var_fmt(0, "zero");          // ignored
        ab_rx_var_fmt(10, "ten");          // ignored
        ab_rx_var_fmt(3, "%s", "");        // empty result keeps "3"
        ab_rabax("fn", "SOME_ERROR", 42, AB_RX_MODULE);
    }, testing::ExitedWithCode(255), "HOOK fn SOME_ERROR 42 mod 9 \\[one\\] \\[\\] \\[3\\] \\[\\] \\[\\] \\[\\] \\[\\] \\[\\] \\[\\]\n");
}

TEST(AbRabaxDeath, LongVariableIsCutTo200Characters)
{
    // The closing bracket directly after 200 characters proves the cut; without it, a text of 250
    // would match as well.
    std::string expect = "HOOK f E 1 mod 9 \\[" + std::string(200, 'x') + "\\]";
    EXPECT_EXIT({
        ab_RabaxExitHook(print_hook);
        ab_rx_var_fmt(1, "%s", std::string(250, 'x').c_str());
        ab_rabax("f", "E", 1, AB_RX_MODULE);
    }, testing::ExitedWithCode(255), expect);
}

TEST(AbRabaxDeath, WithoutHookTheProcessEndsSilentlyWith255)
{
    // The pattern "^$" demands that nothing at all is written to stderr.
    EXPECT_EXIT({
        ab_RabaxExitHook(nullptr);
        ab_rx_var_fmt(1, "x");
        ab_rabax("f", "E", 1, AB_RX_MODULE);
    }, testing::ExitedWithCode(255), "^$");
}

TEST(AbRabaxDeath, AHookThatDoesNotReturnEndsTheProcessItself)
{
    // abort() ends the child inside the hook, before ab_rabax can exit with 255. EXPECT_DEATH
    // accepts this because it asks only for an unsuccessful end and matching output.
    EXPECT_DEATH({
        ab_RabaxExitHook([](const char *, const char *name, int, const char *, const char *const *, int) {
            fprintf(stderr, "aborting on %s\n", name);
            abort();
        });
        ab_rabax("f", "RSTG_INIT", 1, AB_RX_MODULE);
    }, "aborting on RSTG_INIT");
}

TEST(AbRabax, HookInstallReturnsThePreviousHook)
{
    // The hook found at the start is kept and put back at the end, since it is shared by the whole
    // process.
    RabaxExitHookFn old = ab_RabaxExitHook(print_hook);
    EXPECT_EQ(ab_RabaxExitHook(nullptr), print_hook);
    ab_RabaxExitHook(old);
}

TEST(AbRabax, VariableBlockIsFreedAndRecreated)
{
    ab_rx_var_fmt(2, "kept %d", 7);
    RabaxVars *v = ab_rx_get_pvar();
    ASSERT_NE(v, nullptr);
    // Variables are numbered from 1 but stored from 0, so variable 2 is var[1].
    EXPECT_STREQ(v->var[1].text, "kept 7");
    EXPECT_EQ(v->var[1].len, 6u);
    ab_rabax_free(nullptr);
    // v must not be used after the free. Asking for the block again yields one with empty
    // variables, as the zero length shows.
    RabaxVars *w = ab_rx_get_pvar();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->var[1].len, 0u);
    ab_rabax_free(nullptr);
    EXPECT_EQ(ab_rabax_pro_exit(), 0);
}
