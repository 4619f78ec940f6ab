"""Shared assertions of the data-model tests."""

import re

import pytest


def raises_exact(exc_type, text):
    """pytest.raises matching the whole message literally."""
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")
