# Units (file names without .cpp) of the foundation layer fx.
set(FX_UNITS)
