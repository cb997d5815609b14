"""``python -m velqo``: see ``velqo.cli``."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
