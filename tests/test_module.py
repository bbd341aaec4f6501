import builtins

import numpy as np
import pytest

import qelvarnLib as q
from conftest import bits_matrix, words_of

ALL_ONES = 2**64 - 1


def test_module_docstring_and_exception_class():
    assert q.__doc__ == ("\n        qelvarnLib\n        ---------\n        .. currentmodule:: qelvarnLib\n"
                         "        .. autosummary::\n           :toctree: _generate\n    ")
    assert issubclass(q.FileNotFoundError, builtins.FileNotFoundError)
    assert f"{q.FileNotFoundError.__module__}.{q.FileNotFoundError.__qualname__}" == \
        "qelvarnLib.FileNotFoundError"


@pytest.mark.parametrize("text, expected", [
    ("", [0]),
    ("1" * 64, [ALL_ONES, 64]),
    ("1" + "0" * 63, [2**63, 1]),
    ("0" * 63 + "1", [1, 1]),
    # A short last piece is counted, then its word gives way to the popcount.
    ("101", [2]),
    ("1" * 100, [ALL_ONES, 100]),
    # Conversion of a piece stops at the first character that is not a digit.
    ("  101" + "x" * 59, [5, 2]),
    ("10x1" + "0" * 60, [2, 1]),
    ("-1" + "x" * 62, [ALL_ONES, 64]),
])
def test_compact_array_of_edge_strings(text, expected):
    assert q.getCompactFingerPrintArray(text) == expected


def test_compact_array_of_real_fingerprints(sample):
    _, _, bits = sample
    for s in bits[:50]:
        arr = q.getCompactFingerPrintArray(s)
        assert len(arr) == 17
        assert arr[:16] == words_of(s)
        assert arr[16] == s.count("1")


@pytest.mark.parametrize("text", ["x", "x" + "0" * 63, "0" * 64 + "y"])
def test_piece_without_digits_raises_value_error(text):
    with pytest.raises(ValueError, match="^stoull$"):
        q.getCompactFingerPrintArray(text)


@pytest.mark.parametrize("a, b, expected", [
    ([1, 3], [3, 3], -1),
    ([3] * 8, [1] * 8, 8),
    ([1] * 8, [1] * 9, -1),
    ([], [], 0),
    ([ALL_ONES] * 16, [ALL_ONES] * 16, 1024),
])
def test_and_popcount_cases(a, b, expected):
    assert q.doBitwiseAndGetOnesCount(a, b) == expected


@pytest.mark.parametrize("bad", [[-1] * 8, [1.0] * 8])
def test_and_popcount_rejects_bad_items(bad):
    with pytest.raises(TypeError):
        q.doBitwiseAndGetOnesCount(bad, [1] * 8)


def test_and_popcount_of_real_pairs_matches_numpy(sample):
    _, _, bits = sample
    m = bits_matrix(bits[:40])
    arrays = [q.getCompactFingerPrintArray(s) for s in bits[:40]]
    for i in range(0, 40, 2):
        a, b = arrays[i], arrays[i + 1]
        # The 17-word query form (popcount last) is not a multiple of 8 words.
        assert q.doBitwiseAndGetOnesCount(a, b) == -1
        assert q.doBitwiseAndGetOnesCount(a[:16], b[:16]) == int(np.sum(m[i] & m[i + 1]))
