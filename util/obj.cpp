// Base object of the foundation classes.
#include "obj.h"

#include <cstdio>
#include <cstdlib>

// compare has no ordering of its own: it goes to the virtual subClassMustDefine, which names the
// object's className and aborts.
fxObj::~fxObj() = default;

char const* fxObj::className() const
{
    return "fxObj";
}

void fxObj::subClassMustDefine(char const* method) const
{
    fprintf(stderr, "%s: Sub class must define method \"%s\".\n", className(), method);
    fflush(stderr);
    abort();
}

int fxObj::compare(fxObj const*) const
{
    subClassMustDefine("compare");
    return 0;
}
