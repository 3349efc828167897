#!/bin/sh
# Stand-in SAPGUI front end that reports success with its process id in
# hexadecimal and goes on running (for ten minutes at most), as a real one
# does; a shell so that many of them cost little.
printf 'RFC_OK.%X\n' $$
exec sleep 600
