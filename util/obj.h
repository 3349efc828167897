// fxObj: common base of the library's containers and value objects. It
// carries a reference count for holders that share an object, and a uniform
// failure for operations a subclass has to supply.
#ifndef TARVEX_OBJ_H
#define TARVEX_OBJ_H

#include <sys/types.h>

#include <cstdint>

#include "fxassert.h"

class fxObj {
public:
    fxObj() = default;
    fxObj(fxObj const& other) : referenceCount(other.referenceCount) {}
    // Assigning a value does not change who holds this object.
    fxObj& operator=(fxObj const&) { return *this; }
    virtual ~fxObj();

    virtual char const* className() const;
    // Prints "<class>: Sub class must define method "<method>"." and aborts.
    virtual void subClassMustDefine(char const* method) const;
    int compare(fxObj const*) const;

    // Holders take a reference with inc() and drop it with dec(); the holder
    // whose dec() brings the count to 0 deletes the object.
    void inc() { referenceCount++; }
    void dec()
    {
        fxAssert(referenceCount > 0, "Bogus object reference count");
        referenceCount--;
    }
    uint32_t getReferenceCount() const { return referenceCount; }
    bool lastReference() const { return referenceCount <= 1; }

protected:
    uint32_t referenceCount = 0;
};

#endif
