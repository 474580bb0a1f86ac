"""The protocol's JSON Schemas (docs/schema), and the check of the agent's output lines
against them that every end-to-end test runs.

Schemas are read once, on first use. A line is checked against the schema of its "kind";
a line that is not JSON, has no known "kind" or breaks its schema fails with an
AssertionError that quotes the line and every broken rule.
"""

import json
import os

import jsonschema

from hostkit.protocol import SCHEMA_DIR

MESSAGE_KINDS = ("hello", "diag", "activity")
COMMAND_KINDS = ("config", "sleep", "shutdown")

# "$id" of the schema of one kind, and of the schemas that pick one by "kind".
MESSAGE_ID = "urn:gamedetect:message"
COMMAND_ID = "urn:gamedetect:command"
# "$id" of the schema of a catalog document (docs/catalog.md).
CATALOG_ID = "urn:gamedetect:catalog"


def message_id(kind):
    return f"{MESSAGE_ID}:{kind}"


def command_id(kind):
    return f"{COMMAND_ID}:{kind}"


_validators = None


def _load():
    schemas = {}
    for name in sorted(os.listdir(SCHEMA_DIR)):
        if name.endswith(".schema.json"):
            with open(os.path.join(SCHEMA_DIR, name), encoding="utf-8") as schema_file:
                schema = json.load(schema_file)
            jsonschema.Draft202012Validator.check_schema(schema)
            schemas[schema["$id"]] = schema
    try:
        # jsonschema 4.18 and later resolve "$ref" through a registry.
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (schema_id, Resource.from_contents(schema)) for schema_id, schema in schemas.items())

        def make(schema):
            return jsonschema.Draft202012Validator(schema, registry=registry)
    except ImportError:
        def make(schema):
            resolver = jsonschema.RefResolver.from_schema(schema, store=schemas)
            return jsonschema.Draft202012Validator(schema, resolver=resolver)
    return {schema_id: make(schema) for schema_id, schema in schemas.items()}


def validator(schema_id):
    """The validator of the schema with this "$id"."""
    global _validators
    if _validators is None:
        _validators = _load()
    return _validators[schema_id]


def errors(schema_id, instance):
    """Every rule of the schema that `instance` breaks, as readable texts; empty if none."""
    found = validator(schema_id).iter_errors(instance)
    return sorted(f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
                  for e in found)


def message_errors(message):
    """What is wrong with one decoded agent message, by the schema of its "kind"."""
    kind = message.get("kind") if isinstance(message, dict) else None
    if kind not in MESSAGE_KINDS:
        return [f"no message kind of the protocol: {kind!r}"]
    return errors(message_id(kind), message)


def check_output_line(line):
    """Fails unless `line` (bytes, one whole line, its line feed optional) is one JSON
    object that matches the schema of its "kind"."""
    try:
        message = json.loads(line)
    except ValueError as error:
        raise AssertionError(f"agent line is not JSON ({error}): {line!r}") from None
    found = message_errors(message)
    if found:
        raise AssertionError(f"agent line breaks its schema: {line!r}\n  " + "\n  ".join(found))
