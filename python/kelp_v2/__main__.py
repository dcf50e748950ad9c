"""python -m kelp_v2: the kelp2 command-line tool."""
import sys

from .cli import main

sys.exit(main())
