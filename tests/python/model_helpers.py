"""Shared assertions of the data-model tests."""

import random
import re

import pytest


def raises_exact(exc_type, text):
    """pytest.raises matching the whole message literally."""
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")


# Bytes that start, continue or break UTF-8 sequences, among ASCII and NUL.
_TEXT_BYTES = ([0x00] + list(range(0x20, 0x7F)), list(range(0x80, 0xC0)), list(range(0xC0, 0x100)),
               [0xE0, 0xED, 0xF0, 0xF4])


def device_text_samples(seed: int, count: int, size: int) -> list[bytes]:
    """Fixed cases of every kind of ill-formed UTF-8 (each fits `size`,
    at least 12 bytes), then `count` random byte strings of up to `size`
    bytes, mostly made of bytes that start or continue a sequence, so that
    sequences are cut, overlong, out of range or surrogates."""
    fixed = [b"AB\xe0\x80A", b"\x80\xbfA", b"\xc0\x80\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
             b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\xff\xfe", b"x\xe2\x82", b"\xf0\x9f\x98",
             b"\xe2\x82A", b"\xf0\x9fA\xf0A", b"\xe2\x82\xac\x82", b"\xe1\x80\xe2\x82\xac",
             b"\xc2\xe2\x82\xf0\x9f\x98", "Zoë €😀".encode(), b"\0A\0"]
    rng = random.Random(seed)
    out = list(fixed)
    for _ in range(count):
        n = rng.choice([size, size, rng.randint(1, size)])
        out.append(bytes(rng.choice(rng.choices(_TEXT_BYTES, weights=[3, 4, 2, 1])[0]) for _ in range(n)))
    return out
