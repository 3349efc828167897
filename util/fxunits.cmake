set(FX_UNITS fxassert str obj array dictionary iohandler dispatcher ioblocker sys)
