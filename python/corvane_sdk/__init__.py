"""Python SDK for Corvane wearable EEG and neuro-stimulation devices."""

from importlib import metadata as _metadata

from . import _native
from ._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _metadata.version(__name__)  # pyproject.toml's
