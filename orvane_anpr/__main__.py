"""`python -m orvane_anpr` runs the command-line program."""
import sys

from .orvane_anpr_cli import main

sys.exit(main())
