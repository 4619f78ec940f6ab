"""Python SDK for Corvane wearable EEG and neuro-stimulation devices."""

from . import _native
from ._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = "0.2.1"
