"""python3 -m quenmar_tools.study: the command line of a parameter study
(see cli)."""

import sys

from .cli import exit_with, main

exit_with(main(sys.argv[1:], "python3 -m quenmar_tools.study"))
