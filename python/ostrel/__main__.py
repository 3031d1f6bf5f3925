"""``python -m ostrel``: the same command as ``ostrel``."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
