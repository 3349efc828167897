set(FX_UNITS fxassert str)
