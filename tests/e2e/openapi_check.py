"""Checks answers of hearthd's HTTP API against its OpenAPI document
(tools/hearthd/http/openapi.json): the status must be one the document gives for the route, the
media type one it lists, and a JSON body must match its schema. Answers the server gives before
routing (431, 413, a 400 for a malformed request, 401 and 403 for the token) and the router's
own 404 and 405 are checked as such."""
import json
import os
import re
import subprocess
import urllib.parse

import jsonschema
from jsonschema import validators

from harness import REPO

DOCUMENT = os.path.join(REPO, "tools", "hearthd", "http", "openapi.json")
VALIDATOR_CLI = os.path.join(REPO, "third_party", "openapi-validator", "node_modules",
                             "@seriousme", "openapi-schema-validator", "bin",
                             "validate-api-cli.js")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# Answered by the server before any route is looked at.
BEFORE_ROUTING = {400, 413, 431}


def load_document():
    with open(DOCUMENT) as f:
        return json.load(f)


def validate_document(path=DOCUMENT):
    """Runs the pinned OpenAPI 3.1 validator (installed by `make deps`) on the document at
    `path`; returns (valid, its report)."""
    if not os.path.exists(VALIDATOR_CLI):
        raise AssertionError(f"no OpenAPI validator at {VALIDATOR_CLI}: run `make deps`")
    res = subprocess.run(["node", VALIDATOR_CLI, path], capture_output=True, text=True,
                         timeout=60)
    return res.returncode == 0, res.stdout + res.stderr


def _no_write_only(validator, write_only, instance, schema):
    # A write-only member (a password) must never come back in an answer.
    if write_only:
        yield jsonschema.ValidationError("a write-only member is in the answer")


_AnswerValidator = validators.extend(jsonschema.Draft202012Validator,
                                     {"writeOnly": _no_write_only})


class OpenApiCheck:
    def __init__(self, doc=None):
        self.doc = doc if doc is not None else load_document()
        self.templates = []
        for template in self.doc["paths"]:
            parts = template.strip("/").split("/")
            pattern = "/".join("[^/]+" if re.fullmatch(r"\{[^}]+\}", p) else re.escape(p)
                               for p in parts)
            self.templates.append((template, re.compile("^/" + pattern + "$")))

    def _resolve(self, node):
        while isinstance(node, dict) and "$ref" in node and len(node) == 1:
            at = self.doc
            for name in node["$ref"][2:].split("/"):
                at = at[name]
            node = at
        return node

    def _template(self, path):
        literal = [t for t, rx in self.templates if rx.match(path) and "{" not in t]
        if literal:
            return literal[0]
        matched = [t for t, rx in self.templates if rx.match(path)]
        return matched[0] if matched else None

    def _schema_errors(self, schema, body):
        # The schema is checked inside a document that holds the components, so that its
        # references resolve.
        root = dict(schema)
        root["components"] = self.doc["components"]
        errors = sorted(_AnswerValidator(root).iter_errors(body), key=lambda e: e.path)
        return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in errors]

    def check(self, method, target, status, headers, raw):
        """Raises AssertionError when the answer `status`, `headers` (a dict) and `raw` (the
        body's text) to `method` `target` is not as the document says."""
        where = f"{method} {target} -> {status}"
        path = urllib.parse.urlsplit(target).path
        headers = {k.lower(): v for k, v in headers.items()}
        media = headers.get("content-type", "").split(";")[0].strip().lower()
        template = self._template(path)
        item = self.doc["paths"].get(template, {}) if template else {}
        op = item.get("head" if method == "HEAD" and "head" in item else method.lower())
        if op is None and method == "HEAD":
            op = item.get("get")
        protected = path == "/metrics" or path == "/api" or path.startswith("/api/")
        if op is None:
            allowed = set(BEFORE_ROUTING) | ({401, 403} if protected else set())
            allowed.add(404 if template is None else 405)
            assert status in allowed, f"{where}: not an answer of an undocumented route"
            if status == 405:
                want = {m.upper() for m in item if m in METHODS}
                if "GET" in want:
                    want.add("HEAD")
                got = {m.strip() for m in headers.get("allow", "").split(",")}
                assert got == want, f"{where}: Allow {got}, documented {want}"
            return self._check_problem(where, media, raw)
        responses = op["responses"]
        key = str(status)
        if key not in responses and status in BEFORE_ROUTING:
            # Refused before routing (a malformed request, say): a problem, whatever the route.
            return self._check_problem(where, media, raw)
        assert key in responses, f"{where}: status not documented (has {sorted(responses)})"
        response = self._resolve(responses[key])
        for name, header in response.get("headers", {}).items():
            value = headers.get(name.lower())
            if value is not None:
                errors = self._schema_errors(self._resolve(header)["schema"], value)
                assert not errors, f"{where}: header {name}: {errors}"
        content = response.get("content")
        if not content:
            assert raw == "", f"{where}: a body where the document gives none"
            return None
        assert media in content, f"{where}: {media!r} is not one of {sorted(content)}"
        if method == "HEAD" or not (media == "application/json" or media.endswith("+json")):
            return None
        body = json.loads(raw)
        errors = self._schema_errors(content[media]["schema"], body)
        assert not errors, f"{where}: the body does not match the document:\n" + \
            "\n".join(errors[:10]) + f"\n{raw[:2000]}"
        return body

    def _check_problem(self, where, media, raw):
        assert media == "application/problem+json", f"{where}: {media!r} is not a problem"
        body = json.loads(raw)
        errors = self._schema_errors({"$ref": "#/components/schemas/Problem"}, body)
        assert not errors, f"{where}: not a problem document: {errors}"
        return body
