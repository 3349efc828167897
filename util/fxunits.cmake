set(FX_UNITS fxassert str obj array dictionary)
