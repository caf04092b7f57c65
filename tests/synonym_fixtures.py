"""The fixture of the tests that call corvane.synonyms."""
import pytest


@pytest.fixture
def syn():
    import corvane.synonyms as module

    return module
