// Profile parameters of a library that runs without an application-server
// profile: every parameter is read from the environment.
#pragma once

// Value of profile parameter `name`: the environment variable whose name is
// `name` with every "/" replaced by "_". Null for a null name or no variable.
char *sapgparam(const char *name);
// There is no default profile.
char *sapgdefparam();
// There is no profile to take the system number from: writes nothing.
void sapsystem(char *sysnr);

// Profile operations that have nothing to work on in this build.
void sapgaparam(...);
void sapgsparam(...);
void sapgsparam_usub(...);
void sapargrem(...);
void sapargv(...);
void sapenvpar(...);
void sappardem(...);
void sapgetarg(...);
int sapgnparam(...);
int sapgnparam_usub(...);
