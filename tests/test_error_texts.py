"""Error texts that name an outside key or value, and integer arguments taken
into C++.

A name holding a lone surrogate (JSON allows "\\ud800") still gives the whole
message, the surrogate escaped as backslashreplace writes it, so the text
prints and encodes anywhere. An integer argument of the wrong type is the
interpreter's TypeError; one too large for C++ is an OverflowError naming the
argument, raised before any request or log line."""
import pytest

from corvane import _probe as probe
from corvane.slotsmith import Slotsmith
from corvane.values import RunnablePydanticModel
from reply_fixtures import rf  # noqa: F401
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import doc

ODD = "region\ud800"
SHOWN = "region\\ud800"


class Made:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


def slotsmith_duplicate(request):
    mappings = {"c": {"type": "class", "class": "Made", "kwargs": {ODD: {"type": "str", "value": "x"}}}}
    Slotsmith([], [], mappings, {}, {"Made": Made}).map(None, "c", **{ODD: "again"})


def unknown_keyword(request):
    probe.echo(1, **{ODD: 2})


def model_without_mapping(request):
    class Model:
        pass

    Model.__qualname__ = ODD
    RunnablePydanticModel(json_str="5", basemodel=Model).invoke({})


def image_of_a_document(request):
    chunk = doc("<图片></图片>", doc_content_type="image", image=[None], doc_file_id=ODD)
    request.getfixturevalue("vault").save_to_minio.invoke({"kb_id": "k", "docs": [chunk]})


@pytest.mark.parametrize("call, error, text", [
    (unknown_keyword, TypeError, f"echo() got an unexpected keyword argument '{SHOWN}'"),
    (slotsmith_duplicate, TypeError, f"create_variable() got multiple values for keyword argument '{SHOWN}'"),
    (model_without_mapping, TypeError, f"{SHOWN}() argument after ** must be a mapping, not int"),
    (image_of_a_document, TypeError, f"image 1 of document {SHOWN} is None, not a Base64 text"),
], ids=["layer-binding", "slotsmith-map", "pydantic-model", "nodevault-image"])
def test_a_lone_surrogate_in_a_name_is_escaped_in_the_message(request, call, error, text):
    with pytest.raises(error) as raised:
        call(request)
    assert type(raised.value) is error and raised.value.args == (text,)
    str(raised.value).encode()  # prints and logs anywhere


PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(64))


@pytest.mark.parametrize("max_retries, error, text", [
    ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    (3.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (10 ** 30, OverflowError, "max_retries is too large: at most 9223372036854775807"),
    (2 ** 63, OverflowError, "max_retries is too large: at most 9223372036854775807"),
    (-10 ** 30, OverflowError, "max_retries is too small: at least -9223372036854775808"),
])
def test_upload_tries_are_checked_before_any_request(vault, upload_service, host_log, max_retries, error, text):
    with pytest.raises(error) as raised:
        vault._upload_image_via_api(PNG, "kb1", "f", max_retries=max_retries)
    assert type(raised.value) is error and raised.value.args == (text,)
    assert upload_service.requests == [] and host_log == []


def test_upload_tries_at_the_edge_of_the_range_still_run(vault, upload_service, host_log):
    assert vault._upload_image_via_api(PNG, "kb1", "f", max_retries=2 ** 63 - 1) == "img-1"
    assert vault._upload_image_via_api(PNG, "kb1", "f", max_retries=True) == "img-2"
    assert vault._upload_image_via_api(PNG, "kb1", "f", max_retries=-2 ** 63) == "-1"
    assert len(upload_service.requests) == 2
    assert host_log[-1] == f"INFO 图片上传失败，已重试 {-2 ** 63} 次，返回-1"


def test_emit_compares_its_counter_as_the_interpreter_does(rf, host_log):
    with pytest.raises(TypeError):
        rf.emit("t", counter="three")
    assert rf.emit("t", counter=10 ** 30) == "t" and host_log == []
