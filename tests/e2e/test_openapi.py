"""The HTTP API's OpenAPI document is a valid OpenAPI 3.1 document, and the checker that the API
tests run every answer through refuses what the document does not allow."""
import json

import jsonschema
import pytest

from openapi_check import OpenApiCheck, load_document, validate_document

PROBLEM = {"Content-Type": "application/problem+json"}
JSON = {"Content-Type": "application/json"}


def problem(status):
    return json.dumps({"type": "about:blank", "title": "Error", "status": status})


def test_document_is_valid_openapi_3_1(tmp_path):
    valid, report = validate_document()
    assert valid, report
    doc = load_document()
    for name, schema in doc["components"]["schemas"].items():
        jsonschema.Draft202012Validator.check_schema(schema)
    # The validator does find faults: a parameter in no known place.
    doc["components"]["parameters"]["CloudPath"]["in"] = "pathway"
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps(doc))
    valid, report = validate_document(str(broken))
    assert not valid and "CloudPath" in report, report


ACCEPTED = [
    ("GET", "/api/v1/hosts?cloud=lab", 200, JSON,
     '{"items":[{"uuid":"host-1","mem":"9007199254740993","cpu_hz":2400000000}],'
     '"next_page_token":"t","skipped":["host-9"]}'),
    ("GET", "/api/v1/clouds/lab", 200, {**JSON, "ETag": '"' + "0f" * 16 + '"'},
     '{"uuid":"cloud-lab","name":"lab","vcenter_configuration":{"username":"u"}}'),
    ("HEAD", "/api/v1/clouds", 200, JSON, ""),
    ("DELETE", "/api/v1/clouds/lab", 204, {}, ""),
    ("DELETE", "/api/v1/status", 405, {**PROBLEM, "Allow": "GET, HEAD"}, problem(405)),
    ("GET", "/api/v1/nope", 404, PROBLEM, problem(404)),
    ("GET", "/api/v1/nope", 401, PROBLEM, problem(401)),
    ("GET", "/api/v1/status", 431, PROBLEM, problem(431)),
    ("GET", "/api/v1/events?follow=1", 200, {"Content-Type": "text/event-stream"}, ""),
    ("GET", "/metrics", 200, {"Content-Type": "text/plain; version=0.0.4; charset=utf-8"}, "x 1\n"),
]


@pytest.mark.parametrize("method,target,status,headers,raw", ACCEPTED)
def test_checker_accepts_documented_answers(method, target, status, headers, raw):
    OpenApiCheck().check(method, target, status, headers, raw)


REFUSED = [
    ("GET", "/api/v1/clouds", 201, JSON, '{"items":[]}', "status not documented"),
    ("GET", "/api/v1/clouds", 200, {"Content-Type": "text/plain"}, "x", "is not one of"),
    ("GET", "/api/v1/clouds", 500, JSON, problem(500), "is not one of"),
    ("GET", "/api/v1/clouds", 200, JSON, '{"items":[{"name":1}]}', "not of type"),
    ("GET", "/api/v1/clouds", 200, JSON, '{"clouds":[]}', "'items' is a required property"),
    ("GET", "/api/v1/clouds/lab", 200, JSON,
     '{"name":"lab","vcenter_configuration":{"password":"pw"}}', "write-only"),
    ("GET", "/api/v1/hosts", 200, JSON, '{"items":[],"extra":1}', "extra"),
    ("GET", "/api/v1/hosts", 200, JSON, '{"items":[{"mem":"12x"}]}', "does not match"),
    ("GET", "/api/v1/hosts", 200, JSON, '{"items":[{"speed":1}]}', "speed"),
    ("GET", "/api/v1/clouds/lab", 200, {**JSON, "ETag": "W/1"}, "{}", "header ETag"),
    ("DELETE", "/api/v1/clouds/lab", 204, JSON, "{}", "a body where"),
    ("DELETE", "/api/v1/status", 405, {**PROBLEM, "Allow": "GET"}, problem(405), "Allow"),
    ("GET", "/api/v1/nope", 200, JSON, "{}", "undocumented route"),
    ("GET", "/healthz", 401, PROBLEM, problem(401), "status not documented"),
    ("GET", "/api/v1/status", 404, PROBLEM, '{"status":404}', "status not documented"),
    ("GET", "/api/v1/nope", 404, PROBLEM, '{"status":404,"why":"x"}', "not a problem"),
]


@pytest.mark.parametrize("method,target,status,headers,raw,why", REFUSED)
def test_checker_refuses_what_the_document_does_not_allow(method, target, status, headers, raw,
                                                           why):
    with pytest.raises(AssertionError, match=why):
        OpenApiCheck().check(method, target, status, headers, raw)
