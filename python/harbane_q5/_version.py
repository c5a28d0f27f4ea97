"""The tool's version, in a module of its own so that any module can import it."""

import importlib.metadata

# pyproject.toml holds the version; the installed package's metadata brings it here.
__version__ = importlib.metadata.version("harbane-q5-renderer")
