// Profile parameters over the environment ("/" in a name becomes "_").
#include "sapparam.h"

#include <cstdlib>
#include <cstring>

// Only this many characters of a parameter name count.
static const size_t SAPPARAM_NAME_MAX = 99;

char *sapgparam(const char *name)
{
    if (name == nullptr)
        return nullptr;
    char env[SAPPARAM_NAME_MAX + 1];
    size_t n = strnlen(name, SAPPARAM_NAME_MAX);
    for (size_t i = 0; i < n; i++)
        env[i] = name[i] == '/' ? '_' : name[i];
    env[n] = '\0';
    return getenv(env);
}

char *sapgdefparam() { return nullptr; }
void sapsystem(char *) {}

void sapgaparam(...) {}
void sapgsparam(...) {}
void sapgsparam_usub(...) {}
void sapargrem(...) {}
void sapargv(...) {}
void sapenvpar(...) {}
void sappardem(...) {}
void sapgetarg(...) {}
int sapgnparam(...) { return 0; }
int sapgnparam_usub(...) { return 0; }
